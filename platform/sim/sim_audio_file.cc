/*
 * Turns an entry of the scenario's files section into an open file that yields a computed tone.
 * OpenAudioFile looks the path up, ParseScriptedFile checks the entry and fills a ScriptedFile,
 * and SimAudioFile keeps its own copy of that beside a read position. MakeBuffer and Read then act
 * on the script and log their outcome. A malformed entry ends the process, whereas a scripted
 * failure comes back as a null result or through *error.
 */
#include "platform/sim/sim_audio_file.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/fdio.h"
#include "platform/sim/sim_world.h"

namespace zv::sim {

void ScenarioError(const std::string& why) {
  // _Exit runs no destructors or atexit handlers, so the message is written straight to descriptor
  // 2 before it.
  zv::WriteAll(2, "sim: scenario: " + why + "\n");
  std::_Exit(70);
}

double ScriptedNumber(const nlohmann::json& j, std::string_view key, double fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string text = it->get<std::string>();
    if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (text == "inf") return std::numeric_limits<double>::infinity();
    if (text == "-inf") return -std::numeric_limits<double>::infinity();
  }
  // Reached for any other type and for other spellings, such as "NaN"; ScenarioError does not
  // return, so no value is needed here.
  ScenarioError(std::string(key) +
                " must be a number, \"nan\", \"inf\" or \"-inf\": " + it->dump());
}

std::optional<platform::Error> ScriptedError(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  // For a non-object both iterators are end(), and the is_object test below comes first, so
  // neither is dereferenced.
  const auto code = it->is_object() ? it->find("code") : it->end();
  const auto text = it->is_object() ? it->find("description") : it->end();
  if (!it->is_object() || code == it->end() || !code->is_number_integer() || text == it->end() ||
      !text->is_string()) {
    ScenarioError(std::string(key) +
                  " must be {\"code\": integer, \"description\": text}: " + it->dump());
  }
  return platform::Error{code->get<int64_t>(), text->get<std::string>()};
}

ScriptedFile ParseScriptedFile(const nlohmann::json& entry) {
  if (!entry.is_object()) ScenarioError("a files entry must be an object: " + entry.dump());
  ScriptedFile file;
  file.rate = ScriptedNumber(entry, "rate", file.rate);
  if (auto it = entry.find("channels"); it != entry.end()) {
    // An unsigned value above the int64 range turns negative in get<int64_t>, so the below-zero
    // test rejects it too. 4294967295 is the largest count taken.
    if (!it->is_number_integer() || it->get<int64_t>() < 0 ||
        it->get<int64_t>() > int64_t{0xffffffff}) {
      ScenarioError("channels must be a count: " + it->dump());
    }
    file.channels = it->get<uint32_t>();
  }
  if (auto it = entry.find("length"); it != entry.end()) {
    // Integers above 2^63 - 1 are held as unsigned and would turn negative in get<int64_t>, so
    // they are refused first. Negative lengths pass; Read treats them as an empty file.
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() &&
         it->get<uint64_t>() > uint64_t{std::numeric_limits<int64_t>::max()})) {
      ScenarioError("length must be a signed 64-bit integer: " + it->dump());
    }
    file.length = it->get<int64_t>();
  }
  file.openError = ScriptedError(entry, "open_error");
  file.readError = ScriptedError(entry, "read_error");
  if (auto it = entry.find("read_error_at"); it != entry.end()) {
    if (!it->is_number_integer() || it->get<int64_t>() < 0) {
      ScenarioError("read_error_at must be a frame: " + it->dump());
    }
    file.readErrorAt = it->get<int64_t>();
  }
  file.noBuffer = JsonBool(entry, "no_buffer", false);
  return file;
}

std::unique_ptr<platform::PcmBuffer> SimAudioFile::MakeBuffer(uint32_t frameCapacity) {
  std::unique_ptr<platform::PcmBuffer> buffer;
  if (!script_.noBuffer) buffer = platform::MakePcmBuffer(processingFormat(), frameCapacity);
  SimWorld::Get().Log("audio_file.buffer", {{"capacity", frameCapacity},
                                            {"rate", script_.rate},
                                            {"channels", script_.channels},
                                            {"made", buffer != nullptr}});
  return buffer;
}

bool SimAudioFile::Read(platform::PcmBuffer* buffer, uint32_t asked, platform::Error* error) {
  nlohmann::json args = {{"capacity", buffer->frameCapacity()}, {"asked", asked}};
  // With length 7, capacity 4 and 7 frames asked for, successive reads give 4, 3 and 0: the end of
  // the file is a successful read of no frames.
  const int64_t available = std::max<int64_t>(script_.length, 0) - position_;
  const uint32_t frames = static_cast<uint32_t>(
      std::max<int64_t>(0, std::min<int64_t>(available, std::min(asked, buffer->frameCapacity()))));
  // The first test catches reads of no frames, as with an empty file and read_error_at 0. The
  // second catches reads that would cross the frame: at position 4 with read_error_at 6, a read of
  // 4 fails whole (8 > 6). position_ stays put, so a read of 2 would still succeed.
  if (script_.readError &&
      (position_ >= script_.readErrorAt || position_ + frames > script_.readErrorAt)) {
    args["code"] = script_.readError->code;
    SimWorld::Get().Log("audio_file.read", args);
    *error = *script_.readError;
    return false;
  }
  // The buffer's channel count governs here, not the script's. Frames are numbered from the start
  // of the file, so the tone runs on unbroken between reads.
  for (uint32_t c = 0; c < buffer->format().channels; ++c) {
    float* samples = buffer->channel(c);
    for (uint32_t i = 0; i < frames; ++i) {
      const double frame = static_cast<double>(position_ + i);
      samples[i] = static_cast<float>(0.5 * std::sin(frame * (c + 1) * 0.01));
    }
  }
  buffer->setFrameLength(frames);
  position_ += frames;
  args["frames"] = frames;
  SimWorld::Get().Log("audio_file.read", args);
  return true;
}

}  // namespace zv::sim

namespace zv::platform {

std::unique_ptr<AudioFile> OpenAudioFile(const std::string& path, Error* error) {
  auto& world = sim::SimWorld::Get();
  const nlohmann::json& files = world.Section("files");
  // A section that is not an object lists no paths, so opening fails as for an unlisted one.
  const auto entry = files.is_object() ? files.find(path) : files.end();
  if (!files.is_object() || entry == files.end()) {
    *error = Error{2, "can't open \"" + path + "\": no such file"};
    world.Log("audio_file.open", {{"path", path}, {"code", error->code}});
    return nullptr;
  }
  // Parsing comes before the open_error check, so a malformed entry ends the process even when
  // opening was meant to fail.
  const sim::ScriptedFile script = sim::ParseScriptedFile(*entry);
  if (script.openError) {
    *error = *script.openError;
    world.Log("audio_file.open", {{"path", path}, {"code", error->code}});
    return nullptr;
  }
  world.Log("audio_file.open", {{"path", path}});
  return std::make_unique<sim::SimAudioFile>(script);
}

}  // namespace zv::platform
