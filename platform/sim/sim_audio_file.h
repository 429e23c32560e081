// Scripted audio files for the sim backend (OpenAudioFile of
// platform/audio_file.h), read from the scenario's "files" section.
//
// Scenario:
//   "files": {
//     "<path as given to OpenAudioFile>": {
//       "rate": 44100,        // sample rate in hertz (default 44100); a number,
//                             // or "nan", "inf", "-inf" for values JSON cannot hold
//       "channels": 2,        // default 2
//       "length": 529200,     // frames in the file (signed 64-bit, default 0)
//       "open_error": {"code": 2, "description": "..."},  // opening fails
//       "read_error": {"code": 5, "description": "..."},  // reads fail...
//       "read_error_at": 20000,  // ...from the one that would take this frame
//                                // on (default 0: every read)
//       "no_buffer": true     // no PCM buffer can be made for the excerpt
//     }
//   }
// A path that is not listed cannot be opened: code 2, description
// `can't open "<path>": no such file`.
//
// The file's `length` frames are a fixed test tone (channel c, frame i:
// 0.5 * sin(i * (c + 1) * 0.01)); a read takes the next of them, as many
// as asked (at most the buffer's capacity) while there are any.
//
// Call log: "audio_file.open" {"path", and "code" on failure},
// "audio_file.buffer" {"capacity", "rate", "channels", "made"},
// "audio_file.read" {"capacity", "asked", and "frames" or "code"}.
//
// Threads: main thread, like the interface.
#ifndef ZV_PLATFORM_SIM_SIM_AUDIO_FILE_H_
#define ZV_PLATFORM_SIM_SIM_AUDIO_FILE_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/audio_file.h"
#include "platform/types.h"

namespace zv::sim {

// j[key] as a double: a JSON number, or one of the strings "nan", "inf",
// "-inf"; `fallback` when absent. Any other value is a broken scenario: the
// process ends with status 70 and a line on stderr.
double ScriptedNumber(const nlohmann::json& j, std::string_view key, double fallback);

// j[key] as {"code": n, "description": "..."}, or none when absent. A
// malformed value ends the process as above.
std::optional<platform::Error> ScriptedError(const nlohmann::json& j, std::string_view key);

// Ends the process with status 70 and `why` on stderr: a test with a broken
// script must not pass.
[[noreturn]] void ScenarioError(const std::string& why);

struct ScriptedFile {
  double rate = 44100;
  uint32_t channels = 2;
  int64_t length = 0;
  std::optional<platform::Error> openError;
  std::optional<platform::Error> readError;
  int64_t readErrorAt = 0;
  bool noBuffer = false;
};

// The script of one "files" entry.
ScriptedFile ParseScriptedFile(const nlohmann::json& entry);

// An open scripted file.
class SimAudioFile final : public platform::AudioFile {
 public:
  explicit SimAudioFile(const ScriptedFile& script) : script_(script) {}
  platform::ProcessingFormat processingFormat() const override {
    return {script_.rate, script_.channels};
  }
  int64_t length() const override { return script_.length; }
  std::unique_ptr<platform::PcmBuffer> MakeBuffer(uint32_t frameCapacity) override;
  bool Read(platform::PcmBuffer* buffer, uint32_t frames, platform::Error* error) override;

 private:
  ScriptedFile script_;
  int64_t position_ = 0;  // the next frame a read takes
};

}  // namespace zv::sim

#endif  // ZV_PLATFORM_SIM_SIM_AUDIO_FILE_H_
