// The recognition run of zv-shazam: the argument rule, the excerpt (open,
// capacity, one slice buffer, reads of a slice each, every slice appended
// to the signature before the next is read), the submission to the
// recognition session with the Asker as delegate, and the wait for the
// answer in 0.1-second run-loop slices with its 15-second deadline.
//
// Threads: main thread. The session may answer on any thread; only the
// Asker's atomic flags are shared with it.
#ifndef ZV_RECOGNITION_RUN_H_
#define ZV_RECOGNITION_RUN_H_

#include "recognition/asker.h"

namespace zv::recognition {

inline constexpr double kAnswerDeadlineSeconds = 15.0;
inline constexpr double kRunLoopSliceSeconds = 0.1;

// The whole run: prints at most one result line on standard output and
// returns the exit status (0 answer or time-out, 1 local failure, 2 usage).
// The session and the Asker are kept alive until the process ends, since
// the session may still call the Asker; the file, its buffer and the
// generator go once the signature is made.
int RunRecognition(int argc, const char* const* argv);

// Waits until `asker` is done or `deadlineSeconds` have passed (counted from
// the call), running the main run loop in slices of at most 0.1 seconds; a
// slice is not shortened at the deadline. On time-out prints the time-out
// object to `outFd`, unless the Asker took the result line first, in which
// case it waits for the Asker to finish printing. Returns whether it timed out
// and printed the time-out object.
bool WaitForAnswer(Asker& asker, double deadlineSeconds, int outFd);

}  // namespace zv::recognition

#endif  // ZV_RECOGNITION_RUN_H_
