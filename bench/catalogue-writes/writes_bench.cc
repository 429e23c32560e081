// Write benchmark: the bytes one added three-minute track costs the disk,
// on catalogues of N three-minute tracks. The tracks are synthetic: each
// has the index entries of a three-minute track (hashes spread over the
// whole key space, frames over three minutes). The catalogue of N tracks is
// built first; then tracks are added one at a time, each in its own
// transaction (a single file added), and then in one transaction of as many
// (a folder added: zv-catalog stores up to 32 tracks per transaction), and
// the process's writes are read
// from /proc/self/io (write_bytes: what reached the page cache for the
// disk; wchar: the bytes handed to write()), the last checkpoint of the
// write-ahead log included.
//
// A few added tracks see only the merges of the index's runs that fall
// among them; with GROWN-TO, a catalogue is also grown from empty to that
// many tracks, one track per transaction and then TRACKS-ADDED per
// transaction, and the bytes of the whole growth, every merge included,
// are divided by the tracks: what a track costs in the long run.
//
//   zv-catalogue-writes WORK-FOLDER N[,N...] [TRACKS-ADDED [GROWN-TO]]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

#include "catalogue/sqlite/bulk_index.h"
#include "catalogue/sqlite/sqlite_catalogue.h"
#include "decode/audio_decoder.h"
#include "fingerprint/fingerprint.h"
#include "fingerprint/loudness.h"

using namespace zv::fingerprint;
using namespace zv::catalogue;

namespace {

// Index entries of a three-minute track in the catalogue (what real tracks
// average: about 2,000 per minute).
constexpr int kEntriesPerTrack = 6000;
constexpr int kFramesPerTrack = 11250;  // three minutes of 16 ms frames

struct Io {
  long long writeBytes = 0, wchar = 0;
};

// True when `status` is ok; else false with its message in *error.
bool SaysWhy(const zv::Status& status, std::string* error) {
  if (!status.ok()) *error = status.message();
  return status.ok();
}

Io ReadIo() {
  Io io;
  if (FILE* f = std::fopen("/proc/self/io", "r")) {
    char line[128];
    while (std::fgets(line, sizeof line, f)) {
      std::sscanf(line, "write_bytes: %lld", &io.writeBytes);
      std::sscanf(line, "wchar: %lld", &io.wchar);
    }
    std::fclose(f);
  }
  return io;
}

long long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

std::vector<Landmark> SyntheticLandmarks(std::mt19937_64* rng) {
  std::vector<Landmark> landmarks(kEntriesPerTrack);
  for (auto& l : landmarks) {
    l.hash = static_cast<uint32_t>((*rng)() & ((1u << kHashBits) - 1));
    l.frame = static_cast<int32_t>((*rng)() % kFramesPerTrack);
  }
  std::sort(landmarks.begin(), landmarks.end(), [](const Landmark& a, const Landmark& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.frame < b.frame;
  });
  return landmarks;
}

Track SyntheticTrack(long i) {
  Track t;
  t.path = "/synthetic/" + std::to_string(i) + ".ogg";
  t.contentHash = std::to_string(i);
  t.title = "synthetic";
  t.duration = 180;
  return t;
}

const std::vector<uint8_t>& Loudness() {
  static const std::vector<uint8_t> envelope(180 * kSampleRate / kLoudnessBlock * kLoudnessBands,
                                             160);
  return envelope;
}

// N tracks: the rows one by one, the index in index order.
bool Build(const std::string& path, long n, std::string* error) {
  auto opened = SqliteCatalogue::Open(path, Catalogue::Mode::kUpdate);
  if (!opened.ok()) {
    *error = opened.status().message();
    return false;
  }
  auto catalogue = std::move(opened).value();
  std::mt19937_64 rng(n);
  std::vector<Hit> index;
  index.reserve(static_cast<size_t>(n) * kEntriesPerTrack);
  bool ok = SaysWhy(catalogue->InTransaction([&] {
    for (long i = 0; i < n; ++i) {
      Track t = SyntheticTrack(i);
      ZV_RETURN_IF_ERROR(catalogue->Put(&t, {}, Loudness()));
      for (const Landmark& l : SyntheticLandmarks(&rng)) index.push_back({l.hash, l.frame, t.id});
    }
    return zv::Status::Ok();
  }),
                    error);
  if (!ok) return false;
  std::sort(index.begin(), index.end(), [](const Hit& a, const Hit& b) {
    if (a.hash != b.hash) return a.hash < b.hash;
    return a.track != b.track ? a.track < b.track : a.frame < b.frame;
  });
  for (size_t at = 0; at < index.size(); at += 4000000) {
    std::vector<Hit> batch(index.begin() + at,
                           index.begin() + std::min(index.size(), at + 4000000));
    if (!SaysWhy(AppendIndex(catalogue.get(), batch), error)) return false;
  }
  catalogue->Checkpoint();
  return true;
}

// Grows a catalogue from empty to `n` tracks, `perTransaction` at a time,
// and prints what it wrote per track.
bool Grow(const std::string& work, long n, int perTransaction, std::string* error) {
  const std::string path = work + "/grown-" + std::to_string(n) + ".sqlite";
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
  std::mt19937_64 rng(n + 2);
  sync();
  const Io before = ReadIo();
  {
    auto opened = SqliteCatalogue::Open(path, Catalogue::Mode::kUpdate);
    if (!opened.ok()) {
      *error = opened.status().message();
      return false;
    }
    auto catalogue = std::move(opened).value();
    for (long next = 0; next < n;) {
      const bool ok = SaysWhy(catalogue->InTransaction([&] {
        for (int k = 0; k < perTransaction && next < n; ++k) {
          Track t = SyntheticTrack(next++);
          ZV_RETURN_IF_ERROR(catalogue->Put(&t, SyntheticLandmarks(&rng), Loudness()));
        }
        return zv::Status::Ok();
      }),
                              error);
      if (!ok) return false;
    }
    catalogue->Checkpoint();
  }
  const Io after = ReadIo();
  const double perEntry =
      static_cast<double>(FileSize(path)) / (static_cast<double>(n) * kEntriesPerTrack);
  const double ownKb = kEntriesPerTrack * perEntry / 1024;
  std::printf("grown to %ld\t%d\t%.1f\t%.1f\t%.0f\t%.0f\t%.0f\t%.0f\n", n, perTransaction,
              FileSize(path) / 1048576.0, perEntry, ownKb,
              (after.writeBytes - before.writeBytes) / 1024.0 / n,
              (after.wchar - before.wchar) / 1024.0 / n, 3 * ownKb + 64);
  std::fflush(stdout);
  for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: zv-catalogue-writes WORK-FOLDER N[,N...] [TRACKS-ADDED [GROWN-TO]]\n");
    return 2;
  }
  const std::string work = argv[1];
  const int added = argc > 3 ? std::atoi(argv[3]) : 32;
  std::stringstream sizes(argv[2]);
  std::string item;
  std::printf(
      "tracks\tper transaction\tcatalogue MB\tbytes/entry\ttrack index KB\twrite_bytes KB/track\t"
      "wchar KB/track\tgoal KB/track\n");
  while (std::getline(sizes, item, ',')) {
    const long n = std::atol(item.c_str());
    const std::string path = work + "/writes-" + std::to_string(n) + ".sqlite";
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
    std::string error;
    if (!Build(path, n, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 1;
    }
    const double perEntry =
        static_cast<double>(FileSize(path)) / (static_cast<double>(n) * kEntriesPerTrack);
    auto catalogueOr = SqliteCatalogue::Open(path, Catalogue::Mode::kUpdate);
    if (!catalogueOr.ok()) {
      std::fprintf(stderr, "%s\n", catalogueOr.status().message().c_str());
      return 1;
    }
    auto catalogue = std::move(catalogueOr).value();
    std::mt19937_64 rng(n + 1);
    long next = n;
    for (const int perTransaction : {1, added}) {
      sync();
      const Io before = ReadIo();
      for (int i = 0; i < added; i += perTransaction) {
        const bool ok = SaysWhy(catalogue->InTransaction([&] {
          for (int k = 0; k < perTransaction; ++k) {
            Track t = SyntheticTrack(next++);
            ZV_RETURN_IF_ERROR(catalogue->Put(&t, SyntheticLandmarks(&rng), Loudness()));
          }
          return zv::Status::Ok();
        }),
                                &error);
        if (!ok) {
          std::fprintf(stderr, "%s\n", error.c_str());
          return 1;
        }
      }
      catalogue->Checkpoint();
      const Io after = ReadIo();
      const double ownKb = kEntriesPerTrack * perEntry / 1024;
      std::printf("%ld\t%d\t%.1f\t%.1f\t%.0f\t%.0f\t%.0f\t%.0f\n", n, perTransaction,
                  FileSize(path) / 1048576.0, perEntry, ownKb,
                  (after.writeBytes - before.writeBytes) / 1024.0 / added,
                  (after.wchar - before.wchar) / 1024.0 / added, 3 * ownKb + 64);
      std::fflush(stdout);
    }
    catalogue.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((path + suffix).c_str());
  }
  if (argc > 4) {
    const long grown = std::atol(argv[4]);
    std::string error;
    for (const int perTransaction : {1, added}) {
      if (!Grow(work, grown, perTransaction, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
      }
    }
  }
  return 0;
}
