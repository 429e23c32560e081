// Scale benchmark: query time and memory as the catalogue grows to 1k, 10k
// and 100k tracks. The tracks are synthetic: each has the landmark count of
// a three-minute track, with hashes distributed like the hashes of a real
// catalogue (so their skew is real) and frames spread over three minutes.
// The real tracks of the source catalogue are added too, so the real
// excerpts given (clean ones end the search early, speed-changed ones run
// every stage of it) find their track among N others.
//
//   zv-recognition-scale [--results FILE] SOURCE-CATALOGUE WORK-FOLDER N[,N...] EXCERPT...
//
// With --results, FILE gets one line per size and excerpt (of the last
// round) with everything the search answered, the lines fitted included,
// numbers in full precision, so two builds' answers can be compared with
// diff.
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "bench/recognition/open_catalogue.h"
#include "catalogue/indexer.h"
#include "catalogue/sqlite/bulk_index.h"
#include "catalogue/sqlite/sqlite_catalogue.h"
#include "decode/audio_decoder.h"
#include "fingerprint/fingerprint.h"
#include "fingerprint/loudness.h"
#include "fingerprint/matcher/matcher.h"

using namespace zv::fingerprint;
using namespace zv::catalogue;

// CPU time of this thread: what a query costs on a machine shared with
// other work.
// True when `status` is ok; else false with its message in *error.
static bool SaysWhy(const zv::Status& status, std::string* error) {
  if (!status.ok()) *error = status.message();
  return status.ok();
}

static double CpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Peak resident memory since the last ResetPeakMemory, in MB (the part of
// the catalogue that is memory-mapped, up to 1 GB, included).
static void ResetPeakMemory() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}
static double PeakMemoryMb() {
  double kb = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "VmHWM: %lf kB", &kb) == 1) break;
    }
    std::fclose(f);
  }
  return kb / 1024;
}

// Builds a catalogue of the real tracks and `n` synthetic ones at `path`.
// The synthetic index is written in index order, hash by hash: each hash
// of the real catalogue gets about as many entries per synthetic track as
// it has per real landmark, spread over random synthetic tracks and frames.
static bool Build(const std::string& path, long n, const std::vector<Hit>& real,
                  const std::vector<Track>& realTracks, int perTrack) {
  std::string error;
  auto catalogue = zv::bench::OpenCatalogue(path, Catalogue::Mode::kUpdate);
  if (!catalogue) return false;
  for (const Track& t : realTracks) {
    zv::StatusOr<AddOutcome> added = AddFile(catalogue.get(), t.path);
    if (!added.ok() || *added != AddOutcome::kAdded) {
      std::fprintf(stderr, "%s: %s\n", t.path.c_str(),
                   added.ok() ? "already in the catalogue" : added.status().message().c_str());
      return false;
    }
  }
  // Three minutes at a steady level in every band.
  const std::vector<uint8_t> loudness(180 * kSampleRate / kLoudnessBlock * kLoudnessBands, 160);
  std::vector<int64_t> ids;
  while (static_cast<long>(ids.size()) < n) {
    const bool ok = SaysWhy(catalogue->InTransaction([&] {
      for (int k = 0; k < 1000 && static_cast<long>(ids.size()) < n; ++k) {
        Track t;
        t.path = "/synthetic/" + std::to_string(ids.size()) + ".ogg";
        t.title = "synthetic";
        t.duration = 180;
        ZV_RETURN_IF_ERROR(catalogue->Put(&t, {}, loudness));
        ids.push_back(t.id);
      }
      return zv::Status::Ok();
    }),
                            &error);
    if (!ok) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return false;
    }
  }
  std::mt19937_64 rng(n);
  const double perEntry = static_cast<double>(n) * perTrack / real.size();
  std::vector<Hit> batch, bucket;
  for (size_t i = 0; i < real.size();) {
    size_t j = i;
    while (j < real.size() && real[j].hash == real[i].hash) ++j;
    std::poisson_distribution<long> count(perEntry * (j - i));
    bucket.clear();
    for (long k = count(rng); k > 0; --k) {
      bucket.push_back(
          {real[i].hash, static_cast<int32_t>(rng() % 11250), ids[rng() % ids.size()]});
    }
    std::sort(bucket.begin(), bucket.end(), [](const Hit& a, const Hit& b) {
      return a.track != b.track ? a.track < b.track : a.frame < b.frame;
    });
    batch.insert(batch.end(), bucket.begin(), bucket.end());
    i = j;
    if (batch.size() >= 4000000 || i == real.size()) {
      if (!SaysWhy(AppendIndex(catalogue.get(), batch), &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
      }
      batch.clear();
    }
  }
  return true;
}

// One line of --results: what `result` says of excerpt `name` at `n` tracks.
static void WriteResult(FILE* out, long n, const char* name, const MatchResult& r) {
  std::fprintf(out,
               "%ld\t%s\tfound %d\ttrack %lld\tscore %d/%d\trunner-up %lld %d/%d\tthird %d\t"
               "mixed %d\tverified %d\tconfidence %.17g\tskew %.17g\tscale %.17g\t"
               "offset %.17g\tlookups %lld\thits %lld\tsame",
               n, name, r.found ? 1 : 0, static_cast<long long>(r.track), r.score, r.anchors,
               static_cast<long long>(r.runnerUpTrack), r.runnerUp, r.runnerUpAnchors, r.third,
               r.mixed ? 1 : 0, r.verified ? 1 : 0, r.confidence, r.skew, r.timeScale, r.offset,
               static_cast<long long>(r.lookups), static_cast<long long>(r.hits));
  for (int64_t same : r.sameRecording) std::fprintf(out, " %lld", static_cast<long long>(same));
  std::fprintf(out, "\tlines");
  for (const FoundLine& l : r.lines) {
    std::fprintf(out, " %lld:%d:%d:%.17g:%.17g", static_cast<long long>(l.track), l.score,
                 l.anchors, l.shift, l.scale);
  }
  std::fprintf(out, "\n");
}

int main(int argc, char** argv) {
  std::unique_ptr<FILE, int (*)(FILE*)> results(nullptr, &std::fclose);
  if (argc > 2 && std::string(argv[1]) == "--results") {
    results.reset(std::fopen(argv[2], "w"));
    if (!results) {
      std::perror(argv[2]);
      return 3;
    }
    argv += 2;
    argc -= 2;
  }
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: zv-recognition-scale [--results FILE] SOURCE WORK N[,N...] EXCERPT...\n");
    return 2;
  }
  std::string error;
  auto source = zv::bench::OpenCatalogue(argv[1], Catalogue::Mode::kRead);
  if (!source) return 3;
  std::vector<Hit> real;
  int64_t sourceTracks = 0;
  double sourceSeconds = 0;
  if (!SaysWhy(source->Lookup(0, 0xffffffffu, &real), &error) ||
      !SaysWhy(source->Totals(&sourceTracks, &sourceSeconds), &error) || sourceSeconds <= 0) {
    std::fprintf(stderr, "%s\n", error.empty() ? "the source catalogue is empty" : error.c_str());
    return 3;
  }
  std::vector<Track> realTracks;
  if (!SaysWhy(source->List(&realTracks), &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 3;
  }
  source.reset();
  const int perTrack = static_cast<int>(real.size() / sourceSeconds * 180);

  std::vector<Query> queries;
  for (int i = 4; i < argc; ++i) {
    auto excerpt = zv::decode::DecodeFile(argv[i], kSampleRate);
    if (!excerpt.ok()) return 1;
    queries.push_back(MakeQuery(excerpt->samples));
  }

  std::stringstream sizes(argv[3]);
  std::string item;
  std::printf(
      "| tracks | catalogue | median query (wall / CPU) | 95th percentile | median index hits | "
      "excerpts matched | peak memory |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  while (std::getline(sizes, item, ',')) {
    const long n = std::atol(item.c_str());
    const std::string path = std::string(argv[2]) + "/scale-" + item + ".sqlite";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && !Build(path, n, real, realTracks, perTrack)) return 3;
    auto catalogueOr = SqliteCatalogue::Open(path, Catalogue::Mode::kRead);
    if (!catalogueOr.ok()) return 3;
    auto catalogue = std::move(catalogueOr).value();
    std::vector<double> ms;
    std::vector<int64_t> hits;
    std::vector<double> cpu;
    int found = 0;
    ResetPeakMemory();
    const int rounds = 2;  // the first round warms the page cache
    for (int round = 0; round < rounds; ++round) {
      for (const auto& query : queries) {
        auto start = std::chrono::steady_clock::now();
        const double cpuStart = CpuMs();
        MatchResult result;
        if (!Identify(catalogue.get(), query, &result).ok()) return 3;
        if (round == rounds - 1) {
          hits.push_back(result.hits);
          if (results) WriteResult(results.get(), n, argv[4 + (&query - queries.data())], result);
          found += result.found ? 1 : 0;
          cpu.push_back(CpuMs() - cpuStart);
          ms.push_back(
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count());
        }
      }
    }
    std::sort(ms.begin(), ms.end());
    std::sort(hits.begin(), hits.end());
    std::sort(cpu.begin(), cpu.end());
    stat(path.c_str(), &st);
    std::printf("| %ld | %.0f MB | %.1f / %.1f ms | %.1f ms | %lld | %d/%zu | %.0f MB |\n", n,
                st.st_size / 1e6, ms[ms.size() / 2], cpu[cpu.size() / 2],
                ms[std::min(ms.size() - 1, ms.size() * 95 / 100)],
                static_cast<long long>(hits[hits.size() / 2]), found, queries.size(),
                PeakMemoryMb());
    std::fflush(stdout);
  }
  if (results && std::fclose(results.release()) != 0) {
    std::perror("--results");
    return 3;
  }
  return 0;
}
