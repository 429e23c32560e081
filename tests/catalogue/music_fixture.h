// Real music for the recognition tests: tracks of a Debian music package
// (drascula-music; another folder of Ogg files through ZV_TEST_MUSIC_DIR),
// excerpts and degraded excerpts of them made with sox, and catalogues built
// from them.
//
// Threads: test thread only.
#ifndef ZV_TESTS_CATALOG_MUSIC_FIXTURE_H_
#define ZV_TESTS_CATALOG_MUSIC_FIXTURE_H_

#include <string>
#include <vector>

namespace zv::testing {

// The folder of the test tracks, and whether the tracks the tests use (and
// sox) are there; `why` says what is missing.
std::string MusicDir();
bool HaveMusic(std::string* why);

// The tracks a test catalogue holds, and tracks that are never in it.
std::vector<std::string> CataloguedTracks();  // full paths
std::vector<std::string> OtherTracks();

// The full path of `program` found on PATH, or "" when there is none.
std::string FindProgram(const std::string& program);

// Runs sox with `args`; true when it succeeded.
bool Sox(const std::vector<std::string>& args);

// Writes `seconds` of `track` from `start` to `out` (a WAV, or raw float
// stereo at 44.1 kHz when `out` ends in ".f32"), passed through the sox
// `effects` (e.g. {"speed", "1.05"}).
bool MakeExcerpt(const std::string& track, double start, double seconds,
                 const std::vector<std::string>& effects, const std::string& out);

// Mixes seeded pink noise into the WAV `in` at `snrDb` and writes `out`.
bool AddPinkNoise(const std::string& in, double snrDb, const std::string& out);

// Mixes the WAV `under` into the WAV `in`, `db` below in's level, and
// writes `out`.
bool MixUnder(const std::string& in, const std::string& under, double db, const std::string& out);

// Builds the catalogue at `path` from `tracks`; "" on success, else why not.
std::string BuildCatalogue(const std::string& path, const std::vector<std::string>& tracks);

}  // namespace zv::testing

#endif  // ZV_TESTS_CATALOG_MUSIC_FIXTURE_H_
