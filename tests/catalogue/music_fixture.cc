/*
 * Prepares the inputs of the recognition tests by driving the sox program as a child process and
 * by calling the indexer directly. Track paths are built from one music folder, and HaveMusic
 * checks that sox and those tracks are there, so a test can skip itself before using them. The
 * audio helpers look sox up on PATH, build an argument list and judge success by the exit status.
 * The two mixing helpers first measure both signals with Rms, then turn the wanted decibel
 * distance into a volume factor.
 */
#include "tests/catalogue/music_fixture.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>

#include "catalogue/indexer.h"
#include "catalogue/sqlite/sqlite_catalogue.h"
#include "tests/support/child_process.h"

namespace zv::testing {
namespace {

// The RMS amplitude sox's "stat" effect reports for `file`, or -1.
double Rms(const std::string& file) {
  // With "-n" as output sox writes no audio, and the "stat" report comes on stderr, so that is the
  // text searched.
  RunResult r = RunTool(FindProgram("sox"), {file, "-n", "stat"});
  size_t at = r.err.find("RMS     amplitude:");
  if (!r.exit.exited || r.exit.status != 0 || at == std::string::npos) return -1;
  // The label searched for is 18 characters long, and strtod skips the spaces after it.
  return std::strtod(r.err.c_str() + at + 18, nullptr);
}

}  // namespace

std::string MusicDir() {
  const char* dir = std::getenv("ZV_TEST_MUSIC_DIR");
  return dir && *dir ? dir : "/usr/share/scummvm/drascula/audio";
}

std::vector<std::string> CataloguedTracks() {
  return {MusicDir() + "/track4.ogg", MusicDir() + "/track6.ogg", MusicDir() + "/track8.ogg"};
}

std::vector<std::string> OtherTracks() {
  return {MusicDir() + "/track3.ogg", MusicDir() + "/track5.ogg"};
}

bool HaveMusic(std::string* why) {
  if (FindProgram("sox").empty()) {
    *why = "sox isn't installed (scripts/deps/fingerprint.txt)";
    return false;
  }
  for (const auto& list : {CataloguedTracks(), OtherTracks()}) {
    for (const auto& track : list) {
      if (access(track.c_str(), R_OK) != 0) {
        *why = track + " is missing: install drascula-music (scripts/deps/fingerprint.txt)";
        return false;
      }
    }
  }
  return true;
}

std::string FindProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry stands for the working folder, as in a shell.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

bool Sox(const std::vector<std::string>& args) {
  RunResult r = RunTool(FindProgram("sox"), args, {}, {}, std::chrono::seconds(60));
  return r.exit.exited && r.exit.status == 0;
}

bool MakeExcerpt(const std::string& track, double start, double seconds,
                 const std::vector<std::string>& effects, const std::string& out) {
  std::vector<std::string> args = {track};
  // The length test keeps the subtraction from wrapping round on names shorter than the suffix.
  if (out.size() > 4 && out.compare(out.size() - 4, 4, ".f32") == 0) {
    args.insert(args.end(), {"-t", "f32", "-r", "44100", "-c", "2"});
  } else {
    args.insert(args.end(), {"-r", "44100", "-c", "2"});
  }
  args.push_back(out);
  // The trim comes before the other effects, so start and length count in the track's own time: 12
  // seconds with speed 1.05 come out as about 11.4.
  args.insert(args.end(), {"trim", std::to_string(start), std::to_string(seconds)});
  args.insert(args.end(), effects.begin(), effects.end());
  return Sox(args);
}

bool AddPinkNoise(const std::string& in, double snrDb, const std::string& out) {
  const std::string noise = out + ".noise.wav";
  RunResult info = RunTool(FindProgram("sox"), {"--i", "-D", in});
  const double seconds = std::strtod(info.out.c_str(), nullptr);
  // With -R sox seeds its random numbers the same way each run, so the noise is repeatable.
  if (seconds <= 0 || !Sox({"-R", "-n", "-r", "44100", "-c", "2", noise, "synth",
                            std::to_string(seconds), "pinknoise", "vol", "0.5"})) {
    return false;
  }
  const double signal = Rms(in), level = Rms(noise);
  if (signal <= 0 || level <= 0) return false;
  // For example, signal 0.1, noise 0.05 and 20 dB give 0.1 / 0.05 / 10 = 0.2, which brings the
  // noise down to 0.01, a tenth of the signal.
  const double gain = signal / level / std::pow(10.0, snrDb / 20);
  // Halving both volumes keeps their ratio and leaves headroom for the sum.
  bool ok = Sox({"-m", "-v", "0.5", in, "-v", std::to_string(gain / 2), noise, out});
  unlink(noise.c_str());
  return ok;
}

bool MixUnder(const std::string& in, const std::string& under, double db, const std::string& out) {
  const double signal = Rms(in), level = Rms(under);
  if (signal <= 0 || level <= 0) return false;
  const double gain = signal / level / std::pow(10.0, db / 20);
  return Sox({"-m", "-v", "0.5", in, "-v", std::to_string(gain / 2), under, out});
}

std::string BuildCatalogue(const std::string& path, const std::vector<std::string>& tracks) {
  StatusOr<std::unique_ptr<catalogue::SqliteCatalogue>> opened =
      catalogue::SqliteCatalogue::Open(path, catalogue::Catalogue::Mode::kUpdate);
  if (!opened.ok()) return opened.status().message();
  std::unique_ptr<catalogue::Catalogue> catalogue = std::move(opened).value();
  for (const auto& track : tracks) {
    StatusOr<catalogue::AddOutcome> added = catalogue::AddFile(catalogue.get(), track);
    if (!added.ok()) return track + ": " + added.status().message();
    // A track listed twice ends the build here, since only a fresh addition counts as success.
    if (*added != catalogue::AddOutcome::kAdded) return track + ": already in the catalogue";
  }
  return "";
}

}  // namespace zv::testing
