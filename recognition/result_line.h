// The result lines that zv-shazam prints itself (usage, no room, time-out,
// failure description), and the one way every result line is written.
//
// Called on the main thread by the run, and by the Asker on whichever thread
// the recognition service answers. Nothing here keeps state.
#ifndef ZV_RECOGNITION_RESULT_LINE_H_
#define ZV_RECOGNITION_RESULT_LINE_H_

#include <string>
#include <string_view>

namespace zv::recognition {

inline constexpr std::string_view kUsageLine = R"({"error":"usage: zv-shazam <audio file>"})";
inline constexpr std::string_view kNoRoomLine = R"({"error":"no room for the sound"})";
inline constexpr std::string_view kTimeOutLine = R"({"error":"no answer in 15 seconds"})";

// The failure-description object for a platform failure's description:
// {"error":"<description>"}, every double quote of the description turned
// into an apostrophe. Backslashes and control characters are escaped the way
// JSON requires and bytes that are not UTF-8 become U+FFFD, so the line is
// always one valid JSON object (a path with a backslash or a line break
// cannot split it or break it). No line feed at the end.
std::string FailureDescriptionLine(std::string_view description);

// The lines are written with zv::WriteLine (common/fdio.h): one write,
// straight to the descriptor. A reader that has gone away loses the line;
// the tool goes on (SIGPIPE is ignored).

}  // namespace zv::recognition

#endif  // ZV_RECOGNITION_RESULT_LINE_H_
