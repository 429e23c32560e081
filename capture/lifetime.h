// Reporting and lifetime of zv-tap: the standard-error lines, `fail`, the
// guarded process exit, the signal set-up, the stdin lifeline and the
// completion of start-up.
//
// Threads of the process:
//   - main thread: the whole start-up, every standard-error line, then the
//     main run loop for the rest of the process's life;
//   - signal-exit thread: started by InstallSignals() before the SIGINT and
//     SIGTERM handlers exist, the only thread that takes those signals; it
//     waits on a self-pipe that the handlers write one byte to, and ends the
//     process with status 0 (the handlers only note the signal);
//   - lifeline thread: detached, reads standard input until end of file,
//     then ends the process with status 0;
//   - the hardware layer's IO thread (see device_mode.h, tap_mode.h).
// Every end of the process goes through EndProcess(), so the exit-time
// handlers registered with atexit run whichever thread ends it.
#ifndef ZV_CAPTURE_LIFETIME_H_
#define ZV_CAPTURE_LIFETIME_H_

#include <string>
#include <string_view>

namespace zv::capture {

// The usage messages (error-line messages).
inline constexpr std::string_view kUsage =
    "usage: zv-tap <bundle id prefix> | --device <name> <first channel>";
inline constexpr std::string_view kDeviceUsage = "usage: zv-tap --device <name> <first channel>";

// Writes `text` plus one line feed to standard error in one unbuffered
// write. Any thread; the outcome is not examined.
void WriteErrorLine(std::string_view text);

// Writes the line "error " + message and ends the process with `code`
// through EndProcess(). Never returns.
[[noreturn]] void fail(std::string_view message, int code = 1);

// Ends the process with exit(status), so exit-time handlers run. Only the
// first caller exits; a thread that calls it while the exit is under way
// (end of file on stdin racing a signal, say) blocks for ever instead, so
// the exit-time handlers never run twice or concurrently.
[[noreturn]] void EndProcess(int status);

// Ignores SIGPIPE, then makes SIGTERM and then SIGINT end the process with
// status 0: the handlers write one byte to a self-pipe, and the signal-exit
// thread performs the exit. That thread is started first and is the only
// one with SIGINT and SIGTERM unblocked (the calling thread blocks them, and
// threads it starts later inherit that), so a handler always runs there.
// Main thread, once. A failure to create the pipe or the thread ends the
// process with status 70 and a line on stderr.
void InstallSignals();

// "ready " + the rate truncated toward zero to a signed 64-bit integer, in
// decimal. Out of range rates saturate (+inf and rates of 2^63 or more give
// 9223372036854775807, -inf and rates below -2^63 give
// -9223372036854775808); NaN gives 0.
std::string ReadyLine(double rate);

// Starts the detached lifeline thread. A read interrupted by a signal is
// retried; a non-blocking stdin is waited on with poll(); any other read
// error counts as end of file (the parent can no longer be watched), so the
// process ends with status 0 as well.
void StartLifeline();

// The end of either mode's start-up: the ready line, the lifeline, then the
// main run loop for the rest of the process's life. Main thread.
[[noreturn]] void CompleteStartup(double rate);

}  // namespace zv::capture

#endif  // ZV_CAPTURE_LIFETIME_H_
