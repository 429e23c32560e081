// Query runner of the recognition benchmark: identifies excerpt files
// against a catalogue the way the recognition session does, one line per
// excerpt, and times each query (peaks, pairs and the catalogue search;
// decoding the excerpt file is not counted).
//
//   zv-recognition-bench CATALOGUE EXCERPT...
// prints per excerpt: file, found (0/1), matched path, score, runner-up,
// confidence, skew, time scale, milliseconds, pairs, index hits, CPU
// milliseconds, the runner-up's path, the third score, mixed (0/1), the
// anchor coincidences of the best line and of the runner-up's
// (tab-separated).
#include <time.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench/recognition/open_catalogue.h"
#include "catalogue/sqlite/sqlite_catalogue.h"
#include "decode/audio_decoder.h"
#include "fingerprint/fingerprint.h"
#include "fingerprint/matcher/matcher.h"

using namespace zv::fingerprint;
using namespace zv::catalogue;

// CPU time of this thread: what a query costs on a machine shared with
// other work.
static double CpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: zv-recognition-bench CATALOGUE EXCERPT...\n");
    return 2;
  }
  auto catalogue = zv::bench::OpenCatalogue(argv[1], Catalogue::Mode::kRead);
  if (!catalogue) return 3;
  for (int i = 2; i < argc; ++i) {
    auto decoded = zv::decode::DecodeFile(argv[i], kSampleRate);
    if (!decoded.ok()) {
      std::fprintf(stderr, "%s: %s\n", argv[i], decoded.status().message().c_str());
      return 1;
    }
    const zv::decode::DecodedFile& excerpt = *decoded;
    auto start = std::chrono::steady_clock::now();
    const double cpuStart = CpuMs();
    const Query query = MakeQuery(excerpt.samples);
    MatchResult result;
    if (const zv::Status searched = Identify(catalogue.get(), query, &result); !searched.ok()) {
      std::fprintf(stderr, "%s\n", searched.message().c_str());
      return 3;
    }
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    Track track;
    bool known = false;
    if (result.track != 0) (void)catalogue->FindById(result.track, &track, &known);
    const double cpu = CpuMs() - cpuStart;
    Track second;
    bool secondKnown = false;
    if (result.runnerUpTrack != 0) {
      (void)catalogue->FindById(result.runnerUpTrack, &second, &secondKnown);
    }
    std::printf("%s\t%d\t%s\t%d\t%d\t%.3f\t%.5f\t%.4f\t%.2f\t%zu\t%lld\t%.2f\t%s\t%d\t%d\t%d\t%d\n",
                argv[i], result.found ? 1 : 0, known ? track.path.c_str() : "-", result.score,
                result.runnerUp, result.confidence, result.skew, result.timeScale, ms,
                query.pairs.size(), static_cast<long long>(result.hits), cpu,
                secondKnown ? second.path.c_str() : "-", result.third, result.mixed ? 1 : 0,
                result.anchors, result.runnerUpAnchors);
    std::fflush(stdout);
  }
  return 0;
}
