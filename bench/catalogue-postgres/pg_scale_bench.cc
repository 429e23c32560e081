// The catalogue on PostgreSQL against the SQLite file, same run, same
// music and excerpts: an SQLite file, one server, and a coordinator with
// shards, each holding the real tracks of SOURCE plus N synthetic ones
// (hashes distributed as the real catalogue's, as in the scale benchmark),
// grown through each size of N in turn ("10000,100000"). Prints, per
// catalogue and size: the wall and CPU time of one identification as a
// process does it (open, key counts, search, the track's row) and the
// answers against the file's; per catalogue, at the largest size: the rate
// at which tracks are stored on an empty catalogue and after N, and eight
// identifications at once (while a writer adds) against eight in a row.
//
//   ZV_BENCH_PG_ONE=CONNINFO ZV_BENCH_PG_COORD=CONNINFO
//   ZV_BENCH_PG_SHARDS="CONNINFO;CONNINFO"
//   zv-catalogue-pg-bench SOURCE-CATALOGUE WORK-FOLDER N[,N...] EXCERPT...
//
// The databases must be empty; bench/catalogue-postgres/run starts the
// servers. Without the three variables only the SQLite file is measured.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>

#include "catalogue/indexer.h"
#include "catalogue/postgres/pg_catalogue.h"
#include "catalogue/sqlite/bulk_index.h"
#include "catalogue/sqlite/sqlite_catalogue.h"
#include "decode/audio_decoder.h"
#include "fingerprint/loudness.h"
#include "fingerprint/matcher/matcher.h"

using namespace zv::fingerprint;
using namespace zv::catalogue;
using Clock = std::chrono::steady_clock;

// True when `status` is ok; else false with its message in *error.
static bool SaysWhy(const zv::Status& status, std::string* error) {
  if (!status.ok()) *error = status.message();
  return status.ok();
}

static double ThreadCpuMs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}
static double Ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}
static void Die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(3);
}

// One of the catalogues under test, opened afresh for each use.
struct Place {
  std::string name, where;
  bool server;
  std::unique_ptr<CatalogueReader> Open(bool write, std::string* error) const {
    auto unwrap = [&](auto opened) -> std::unique_ptr<CatalogueReader> {
      if (!opened.ok()) {
        *error = opened.status().message();
        return nullptr;
      }
      return std::move(opened).value();
    };
    const Catalogue::Mode mode = write ? Catalogue::Mode::kUpdate : Catalogue::Mode::kRead;
    if (server) return unwrap(PgCatalogue::Open(where, mode));
    return unwrap(SqliteCatalogue::Open(where, mode));
  }
};

// The calls of the two stores the benchmark needs.
template <typename F>
static bool WithStore(CatalogueReader* c, const F& f) {
  if (auto* pg = dynamic_cast<PgCatalogue*>(c)) return f(pg);
  return f(static_cast<SqliteCatalogue*>(c));
}

// A store rate: tracks per minute over all the transactions of a measure,
// and its slowest transaction.
struct Rate {
  double perMinute = 0, slowestMs = 0;
};

// Stores the analysed tracks under `prefix` (a pass), `perTransaction` of
// them in each transaction (the last one takes what is left); adds the
// time of each transaction to *ms and the slowest to rate->slowestMs.
static void StorePass(const Place& place, const std::vector<Analysis>& tracks,
                      const std::string& prefix, size_t perTransaction, double* ms, Rate* rate) {
  std::string error;
  auto c = place.Open(true, &error);
  if (!c) Die(error);
  for (size_t from = 0; from < tracks.size(); from += perTransaction) {
    const size_t to = std::min(tracks.size(), from + perTransaction);
    const auto start = Clock::now();
    const bool ok = WithStore(c.get(), [&](auto* s) {
      return SaysWhy(s->InTransaction([&] {
        for (size_t i = from; i < to; ++i) {
          Track t = tracks[i].track;
          t.path = prefix + t.path;
          ZV_RETURN_IF_ERROR(s->Put(&t, tracks[i].landmarks, tracks[i].loudness));
        }
        return zv::Status::Ok();
      }),
                     &error);
    });
    if (!ok) Die(error);
    const double took = Ms(start);
    *ms += took;
    rate->slowestMs = std::max(rate->slowestMs, took);
  }
}

// Passes of the real tracks in transactions of each size, one pass of each
// size in turn until each has kStorePasses: the rate of each size over all
// of its transactions.
constexpr size_t kTransactionSizes[] = {6, 1};
constexpr int kStorePasses = 8;
static std::vector<Rate> StoreRates(const Place& place, const std::vector<Analysis>& tracks,
                                    const std::string& prefix) {
  std::vector<Rate> rates(std::size(kTransactionSizes));
  std::vector<double> ms(rates.size(), 0);
  for (int pass = 0; pass < kStorePasses; ++pass) {
    for (size_t k = 0; k < rates.size(); ++k) {
      StorePass(place, tracks,
                prefix + "-" + std::to_string(kTransactionSizes[k]) + "-" + std::to_string(pass),
                kTransactionSizes[k], &ms[k], &rates[k]);
    }
  }
  for (size_t k = 0; k < rates.size(); ++k) {
    rates[k].perMinute = kStorePasses * tracks.size() / (ms[k] / 60000);
  }
  return rates;
}

// Adds n synthetic tracks and their index entries (the same ones for the
// same `seed`).
static void Grow(const Place& place, long n, long seed, const std::vector<Hit>& real,
                 int perTrack) {
  std::string error;
  auto c = place.Open(true, &error);
  if (!c) Die(error);
  const std::vector<uint8_t> loudness(180 * kSampleRate / kLoudnessBlock * kLoudnessBands, 160);
  std::vector<int64_t> ids;
  while (static_cast<long>(ids.size()) < n) {
    const bool ok = WithStore(c.get(), [&](auto* s) {
      return SaysWhy(s->InTransaction([&] {
        for (int k = 0; k < 1000 && static_cast<long>(ids.size()) < n; ++k) {
          Track t;
          t.path = "/synthetic/" + std::to_string(seed) + "/" + std::to_string(ids.size()) + ".ogg";
          t.title = "synthetic";
          t.duration = 180;
          ZV_RETURN_IF_ERROR(s->Put(&t, {}, loudness));
          ids.push_back(t.id);
        }
        return zv::Status::Ok();
      }),
                     &error);
    });
    if (!ok) Die(error);
  }
  std::mt19937_64 rng(seed);
  const double perEntry = static_cast<double>(n) * perTrack / real.size();
  std::vector<Hit> batch;
  for (size_t i = 0; i < real.size();) {
    size_t j = i;
    while (j < real.size() && real[j].hash == real[i].hash) ++j;
    std::poisson_distribution<long> count(perEntry * (j - i));
    for (long k = count(rng); k > 0; --k) {
      batch.push_back({real[i].hash, static_cast<int32_t>(rng() % 11250), ids[rng() % ids.size()]});
    }
    i = j;
    if (batch.size() >= 4000000 || i == real.size()) {
      std::sort(batch.begin(), batch.end(), IndexOrder);
      batch.erase(std::unique(batch.begin(), batch.end(), SameEntry), batch.end());
      const bool ok = WithStore(c.get(), [&](auto* s) {
        if constexpr (std::is_same_v<std::remove_pointer_t<decltype(s)>, PgCatalogue>) {
          return SaysWhy(s->AppendIndex(batch), &error);
        } else {
          return SaysWhy(AppendIndex(s, batch), &error);
        }
      });
      if (!ok) Die(error);
      batch.clear();
    }
  }
}

struct Answer {
  std::string path;
  double confidence = 0;
};

// One identification as zv-shazam makes it; its wall and CPU time. A
// failure ends the benchmark, or with `failures` is counted there.
static Answer IdentifyOnce(const Place& place, const Query& query, double* wall, double* cpu,
                           std::atomic<int>* failures = nullptr) {
  const auto start = Clock::now();
  const double cpuStart = ThreadCpuMs();
  std::string error;
  auto c = place.Open(false, &error);
  MatchResult result;
  zv::Status searched = c ? Identify(c.get(), query, &result) : zv::Status::Ok();
  if (!c || !searched.ok()) {
    const std::string why = c ? searched.message() : error;
    if (!failures) Die(why);
    std::fprintf(stderr, "an identification failed: %s\n", why.c_str());
    ++*failures;
    *wall = Ms(start);
    *cpu = ThreadCpuMs() - cpuStart;
    return {};
  }
  Answer answer;
  if (result.found) {
    Track t;
    bool found = false;
    WithStore(c.get(), [&](auto* s) { return s->FindById(result.track, &t, &found).ok(); });
    answer.path = t.path;
    answer.confidence = result.confidence;
  }
  *wall = Ms(start);
  *cpu = ThreadCpuMs() - cpuStart;
  return answer;
}

static double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int main(int argc, char** argv) {
  const char* one = std::getenv("ZV_BENCH_PG_ONE");
  const char* coord = std::getenv("ZV_BENCH_PG_COORD");
  const char* shardList = std::getenv("ZV_BENCH_PG_SHARDS");
  const bool fileOnly = !one && !coord && !shardList;
  if (argc < 5 || (!fileOnly && (!one || !coord || !shardList))) {
    std::fprintf(stderr,
                 "usage: ZV_BENCH_PG_ONE=... ZV_BENCH_PG_COORD=... ZV_BENCH_PG_SHARDS='A;B' "
                 "zv-catalogue-pg-bench SOURCE WORK N EXCERPT...\n");
    return 2;
  }
  std::string error;
  std::vector<Hit> real;
  std::vector<Track> realTracks;
  double seconds = 0;
  {
    auto opened = SqliteCatalogue::Open(argv[1], Catalogue::Mode::kRead);
    if (!opened.ok()) Die(opened.status().message());
    SqliteCatalogue* source = opened->get();
    int64_t count = 0;
    if (!SaysWhy(source->Lookup(0, 0xffffffffu, &real), &error) ||
        !SaysWhy(source->Totals(&count, &seconds), &error) ||
        !SaysWhy(source->List(&realTracks), &error)) {
      Die(error);
    }
  }
  const int perTrack = static_cast<int>(real.size() / seconds * 180);
  std::vector<Analysis> analysed;
  for (const Track& t : realTracks) {
    auto a = AnalyseFile(t.path, t.contentHash);
    if (!a.ok()) Die(t.path + ": " + a.status().message());
    analysed.push_back(std::move(a).value());
  }
  std::vector<Query> queries;
  for (int i = 4; i < argc; ++i) {
    auto excerpt = zv::decode::DecodeFile(argv[i], kSampleRate);
    if (!excerpt.ok()) Die(excerpt.status().message());
    queries.push_back(MakeQuery(excerpt->samples));
  }
  std::vector<long> sizes;
  {
    std::stringstream list(argv[3]);
    for (std::string s; std::getline(list, s, ',');) sizes.push_back(std::atol(s.c_str()));
    std::sort(sizes.begin(), sizes.end());
  }
  std::vector<Place> places = {{"SQLite file", std::string(argv[2]) + "/pg-bench.sqlite", false}};
  if (!fileOnly) {
    std::vector<std::string> shards;
    std::stringstream list(shardList);
    for (std::string s; std::getline(list, s, ';');) shards.push_back(s);
    if (const zv::Status made = PgCatalogue::CreateSharded(coord, shards); !made.ok()) {
      Die(made.message());
    }
    places.push_back({"one server", one, true});
    places.push_back({"coordinator + " + std::to_string(shards.size()) + " shards", coord, true});
  }
  std::printf("synthetic tracks %s + %zu real, %zu excerpts\n\n", argv[3], realTracks.size(),
              queries.size());
  std::printf(
      "| catalogue | tracks | identify wall / CPU (median) | answers as the file | build |\n"
      "|---|---|---|---|---|\n");
  std::vector<std::vector<Answer>> reference(sizes.size());
  std::vector<std::string> lastRows;
  for (const Place& place : places) {
    const std::vector<Rate> empty = StoreRates(place, analysed, "/first");
    long have = 0;
    for (size_t k = 0; k < sizes.size(); ++k) {
      const auto built = Clock::now();
      Grow(place, sizes[k] - have, sizes[k], real, perTrack);
      have = sizes[k];
      const double buildS = Ms(built) / 1000;
      std::vector<double> wall, cpu;
      std::vector<Answer> answers;
      for (int round = 0; round < 2; ++round) {
        for (const Query& q : queries) {
          double w, c;
          Answer a = IdentifyOnce(place, q, &w, &c);
          if (round == 1) {
            wall.push_back(w);
            cpu.push_back(c);
            answers.push_back(a);
          }
        }
      }
      if (reference[k].empty()) reference[k] = answers;
      int same = 0;
      double worst = 0;
      for (size_t i = 0; i < answers.size(); ++i) {
        if (answers[i].path == reference[k][i].path) ++same;
        worst = std::max(worst, std::abs(answers[i].confidence - reference[k][i].confidence));
      }
      std::printf("| %s | %ld | %.1f / %.1f ms | %d/%zu, confidence within %.1g | %.0f s |\n",
                  place.name.c_str(), sizes[k], Median(wall), Median(cpu), same, answers.size(),
                  worst, buildS);
      std::fflush(stdout);
    }
    const std::vector<Rate> after = StoreRates(place, analysed, "/later");
    std::string rates;
    for (size_t k = 0; k < empty.size(); ++k) {
      char cell[160];
      std::snprintf(cell, sizeof cell, " %.0f / %.0f (%.2fx), slowest %.0f / %.0f ms |",
                    empty[k].perMinute, after[k].perMinute, after[k].perMinute / empty[k].perMinute,
                    empty[k].slowestMs, after[k].slowestMs);
      rates += cell;
    }
    std::fprintf(stderr, "store rate: %s |%s\n", place.name.c_str(), rates.c_str());
    // Eight at once (a writer adding meanwhile), against eight in a row.
    std::atomic<int> failures{0};
    auto eight = [&](bool atOnce) {
      const auto start = Clock::now();
      std::vector<std::thread> threads;
      for (int k = 0; k < 8; ++k) {
        auto run = [&, k] {
          double w, c;
          IdentifyOnce(place, queries[k % queries.size()], &w, &c, &failures);
        };
        if (atOnce) {
          threads.emplace_back(run);
        } else {
          run();
        }
      }
      for (auto& t : threads) t.join();
      return Ms(start);
    };
    const double inARow = eight(false);
    std::thread writer([&] {
      double ms = 0;
      Rate ignored;
      StorePass(place, analysed, "/during", analysed.size(), &ms, &ignored);
    });
    const double atOnce = eight(true);
    writer.join();
    char row[1024];
    std::snprintf(row, sizeof row, "| %s |%s %.0f vs %.0f ms (%.2fx)%s |\n", place.name.c_str(),
                  rates.c_str(), atOnce, inARow, inARow / atOnce,
                  failures ? (", " + std::to_string(failures.load()) + " failed").c_str() : "");
    lastRows.push_back(row);
    std::fprintf(stderr, "store rate and eight at once: %s", row);
  }
  std::printf(
      "\nat %ld tracks, %d passes of the %zu real tracks per measure:\n"
      "| catalogue | store rate empty / after (tracks/min), %zu tracks a transaction | the same, "
      "%zu a transaction | 8 at once vs in a row (with a writer) |\n"
      "|---|---|---|---|\n",
      sizes.back(), kStorePasses, realTracks.size(), kTransactionSizes[0], kTransactionSizes[1]);
  for (const std::string& row : lastRows) std::printf("%s", row.c_str());
  return 0;
}
