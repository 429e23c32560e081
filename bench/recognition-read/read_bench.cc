// Times zv-shazam's excerpt read (open, buffer of 12 seconds, one read) on
// the FFmpeg audio file for a 3-minute and a 60-minute file of the same
// sound, and prints the ratio of the two (goal: at most 1.2: the excerpt
// costs the same whatever the file's length).
//
// Usage: recognition_read_bench [RUNS]   (default 15 runs per file)
// Needs ffmpeg on PATH; makes its files in a temporary folder and removes it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/recognition/ffmpeg_audio_file.h"
#include "recognition/excerpt.h"

namespace {

using Clock = std::chrono::steady_clock;

bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// Makes `minutes` of stereo 44.1 kHz sound (a tone over noise) in `format`
// (an ffmpeg codec option string) by encoding 3 minutes once and copying its
// packets end to end.
bool MakeFile(const std::string& dir, const std::string& name, const std::string& codec,
              int copies) {
  const std::string piece = dir + "/piece-" + name;
  const std::string list = dir + "/list-" + name + ".txt";
  if (!std::filesystem::exists(piece) &&
      !Shell("ffmpeg -nostdin -loglevel error -f lavfi -i "
             "'sine=frequency=440:sample_rate=44100:duration=180' -f lavfi -i "
             "'anoisesrc=color=pink:sample_rate=44100:duration=180:amplitude=0.2' "
             "-filter_complex amix=inputs=2 -ac 2 " +
             codec + " '" + piece + "'")) {
    return false;
  }
  FILE* out = std::fopen(list.c_str(), "w");
  if (!out) return false;
  for (int i = 0; i < copies; ++i) std::fprintf(out, "file '%s'\n", piece.c_str());
  std::fclose(out);
  return Shell("ffmpeg -nostdin -loglevel error -f concat -safe 0 -i '" + list + "' -c copy '" +
               dir + "/" + name + "'");
}

// Seconds for one excerpt read of `path`, or a negative value on failure.
double TimeRead(const std::string& path) {
  const auto start = Clock::now();
  zv::platform::Error error;
  auto file = zv::platform::FfmpegAudioFile::Open(path, &error);
  if (!file) {
    std::fprintf(stderr, "%s\n", error.description.c_str());
    return -1;
  }
  const double rate = file->processingFormat().sampleRate;
  const int64_t frames = std::min<int64_t>(std::max<int64_t>(file->length(), 1), rate * 12.0);
  // In slices through one buffer, as zv-shazam reads.
  auto buffer = file->MakeBuffer(zv::recognition::kSliceFrames);
  int64_t read = 0;
  while (buffer && read < frames) {
    const auto want =
        static_cast<uint32_t>(std::min<int64_t>(frames - read, buffer->frameCapacity()));
    if (!file->Read(buffer.get(), want, &error) || buffer->frameLength() != want) break;
    read += want;
  }
  if (read != frames) {
    std::fprintf(stderr, "%s: read failed %s\n", path.c_str(), error.description.c_str());
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  char pattern[] = "/tmp/zv-read-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::string dir = pattern;
  struct Format {
    const char* name;
    const char* codec;
    const char* ext;
  } formats[] = {{"MP3 192k", "-c:a libmp3lame -b:a 192k", "mp3"},
                 {"FLAC", "-c:a flac", "flac"},
                 {"M4A/AAC 192k", "-c:a aac -b:a 192k", "m4a"},
                 {"Ogg Vorbis", "-c:a libvorbis -q:a 5", "ogg"}};
  int status = 0;
  std::printf("%-14s %12s %12s %8s   (median of %d excerpt reads, 12 s each)\n", "format",
              "3 min (ms)", "60 min (ms)", "ratio", runs);
  for (const auto& f : formats) {
    const std::string shortName = std::string("3min.") + f.ext;
    const std::string longName = std::string("60min.") + f.ext;
    if (!MakeFile(dir, shortName, f.codec, 1) || !MakeFile(dir, longName, f.codec, 20)) {
      std::fprintf(stderr, "can't make the %s files (is ffmpeg installed?)\n", f.name);
      status = 1;
      continue;
    }
    std::vector<double> shortTimes, longTimes;
    TimeRead(dir + "/" + shortName);  // warm the page cache and the libraries
    TimeRead(dir + "/" + longName);
    for (int i = 0; i < runs; ++i) {  // interleaved, so both see the same machine
      shortTimes.push_back(TimeRead(dir + "/" + shortName));
      longTimes.push_back(TimeRead(dir + "/" + longName));
    }
    if (*std::min_element(shortTimes.begin(), shortTimes.end()) < 0 ||
        *std::min_element(longTimes.begin(), longTimes.end()) < 0) {
      status = 1;
      continue;
    }
    const double s = Median(shortTimes), l = Median(longTimes);
    std::printf("%-14s %12.2f %12.2f %8.3f\n", f.name, s * 1e3, l * 1e3, l / s);
  }
  std::filesystem::remove_all(dir);
  return status;
}
