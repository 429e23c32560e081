// Packed index rows: round trips of the shapes entries come in, the bytes
// of a known row, the size a track's entries take, and damaged rows.
#include "catalogue/index_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <tuple>

namespace zv::catalogue {
namespace {

std::vector<std::tuple<uint32_t, int64_t, int32_t>> Tuples(const std::vector<Hit>& hits) {
  std::vector<std::tuple<uint32_t, int64_t, int32_t>> out;
  for (const Hit& h : hits) out.emplace_back(h.hash, h.track, h.frame);
  return out;
}

TEST(IndexRows, PackedRowsReadBackAsWritten) {
  struct Case {
    const char* name;
    uint32_t first;
    int64_t base;
    std::vector<Hit> entries;  // index order
  };
  const std::vector<Case> cases = {
      {"empty", 0, 1, {}},
      {"one entry at the row's first hash", 4096, 7, {{4096, 5, 7}}},
      {"frames of one track at one hash", 0, 1, {{3, 0, 1}, {3, 1, 1}, {3, 11250, 1}}},
      {"tracks sharing a hash", 0, 1, {{9, 40, 1}, {9, 2, 2}, {9, 7, 90000}}},
      {"a track back after another", 0, 3, {{1, 5, 3}, {1, 9, 4}, {2, 1, 3}, {2, 2, 4}}},
      {"negative and extreme frames", 0, 1, {{5, INT32_MIN, 1}, {5, -1, 1}, {5, INT32_MAX, 1}}},
      {"the highest hash and a large id",
       (1u << kHashBits) - 16,
       1,
       {{(1u << kHashBits) - 1, 3, int64_t{1} << 40}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string packed = "x";  // appended to
    PackRow(c.entries.data(), c.entries.data() + c.entries.size(), c.first, c.base, &packed);
    std::vector<Hit> read = {{1, 1, 1}};  // appended to
    ASSERT_TRUE(UnpackRow(reinterpret_cast<const uint8_t*>(packed.data()) + 1, packed.size() - 1,
                          c.first, c.base, &read));
    std::vector<Hit> want = {{1, 1, 1}};
    want.insert(want.end(), c.entries.begin(), c.entries.end());
    EXPECT_EQ(Tuples(read), Tuples(want));
  }
}

// The layout: hash gap (doubled, odd when shared) and count, then track
// gap and frame, the frame as a gap within a track.
TEST(IndexRows, WritesKnownBytes) {
  const std::vector<Hit> entries = {{18, 3, 10}, {18, 5, 10}, {18, 1, 12}, {20, 2, 10}};
  std::string packed;
  PackRow(entries.data(), entries.data() + entries.size(), 16, 10, &packed);
  EXPECT_EQ(std::vector<uint8_t>(packed.begin(), packed.end()),
            (std::vector<uint8_t>{5, 1, 0, 3, 0, 2, 2, 1, 4, 0, 2}));
}

// A three-minute track's 6,000 entries, alone in a run, take about 5
// bytes each (a row of the one-table index took 16).
TEST(IndexRows, ATrackTakesAFewBytesPerEntry) {
  std::mt19937 rng(3);
  std::vector<Hit> entries;
  for (int i = 0; i < 6000; ++i) {
    entries.push_back({static_cast<uint32_t>(rng() % (1u << kHashBits)),
                       static_cast<int32_t>(rng() % 11250), 77});
  }
  std::sort(entries.begin(), entries.end(), IndexOrder);
  const int shift = RowShiftFor(entries.size());
  size_t bytes = 0, rows = 0;
  for (size_t i = 0; i < entries.size();) {
    size_t j = i;
    while (j < entries.size() && entries[j].hash >> shift == entries[i].hash >> shift) ++j;
    std::string packed;
    PackRow(&entries[i], &entries[j - 1] + 1, entries[i].hash >> shift << shift, 77, &packed);
    bytes += packed.size();
    ++rows;
    i = j;
  }
  EXPECT_LT(bytes, 6000u * 11 / 2);
  EXPECT_GT(rows, 6000u / 64);  // rows of a few dozen entries
  EXPECT_LT(rows, 6000u / 16);
}

// A lookup reads only its range of a row: the entries it returns are the
// row's entries in that range, whatever lies below it (hashes shared by
// many entries, frames of one to five bytes: the entries stepped over), and
// a row cut short below the range is still refused.
TEST(IndexRows, RangesReadWhatTheWholeRowHolds) {
  std::mt19937 rng(11);
  std::vector<Hit> entries;
  const uint32_t first = 1u << 12;
  for (uint32_t hash = first; hash < first + 40; hash += 1 + rng() % 3) {
    const int n = rng() % 4 == 0 ? 1 + static_cast<int>(rng() % 30) : 1;
    for (int i = 0; i < n; ++i) {
      const int32_t frame = static_cast<int32_t>(rng() >> (rng() % 32));
      entries.push_back({hash, i % 3 == 0 ? -frame : frame, 5 + int64_t(rng() % 4)});
    }
  }
  std::sort(entries.begin(), entries.end(), IndexOrder);
  entries.erase(std::unique(entries.begin(), entries.end(), SameEntry), entries.end());
  std::string packed;
  PackRow(entries.data(), entries.data() + entries.size(), first, 5, &packed);
  // Rows in buffers of their exact size, so that a read past the end is
  // an error under the address sanitizer.
  const std::vector<uint8_t> row(packed.begin(), packed.end());
  const uint8_t* data = row.data();
  for (uint32_t lo = first; lo < first + 44; ++lo) {
    for (uint32_t hi = lo; hi < first + 44; hi += 3) {
      SCOPED_TRACE(testing::Message() << "range " << lo - first << ".." << hi - first);
      std::vector<Hit> read, want;
      ASSERT_TRUE(UnpackRow(data, packed.size(), first, 5, lo, hi, &read));
      std::copy_if(entries.begin(), entries.end(), std::back_inserter(want),
                   [&](const Hit& h) { return h.hash >= lo && h.hash <= hi; });
      EXPECT_EQ(Tuples(read), Tuples(want));
    }
  }
  // Cut anywhere, a lookup of the last hash refuses the row exactly when a
  // read of the whole row does (a cut between two hashes' entries leaves a
  // shorter row that is whole), and finds nothing when it doesn't.
  int refused = 0;
  for (size_t cut = 1; cut < packed.size(); ++cut) {
    SCOPED_TRACE(testing::Message() << "cut at " << cut << " of " << packed.size());
    const std::vector<uint8_t> part(row.begin(), row.begin() + static_cast<ptrdiff_t>(cut));
    std::vector<Hit> whole, read;
    const bool wholeRead = UnpackRow(part.data(), cut, first, 5, &whole);
    const uint32_t last = entries.back().hash;
    EXPECT_EQ(UnpackRow(part.data(), cut, first, 5, last, last, &read), wholeRead);
    if (wholeRead) {
      EXPECT_TRUE(read.empty());
    }
    refused += wholeRead ? 0 : 1;
  }
  EXPECT_GT(refused, static_cast<int>(packed.size()) / 2);
}

TEST(IndexRows, DamagedRowsAreRefused) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"cut inside a number", {0x80}},
      {"cut before an entry", {1, 0, 0, 0}},
      {"cut after a hash", {0}},
      {"a hash past the key space", {0xff, 0xff, 0xff, 0x7f, 0, 0}},
      {"more entries than bytes", {1, 100, 0, 0}},
      {"a frame past 32 bits", {0, 0, 0x80, 0x80, 0x80, 0x80, 0x10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Hit> read;
    EXPECT_FALSE(UnpackRow(c.bytes.data(), c.bytes.size(), 0, 1, &read));
  }
}

// Records hold rows as written, keys and bytes; a row of 200 bytes or an
// empty one is stored like any other. Each record is held in a buffer of
// its exact size, so a read past its end shows under the address sanitizer.
TEST(IndexRows, RecordsHoldTheirRowsAsWritten) {
  struct Case {
    const char* name;
    int64_t first;
    std::vector<std::pair<int64_t, std::string>> rows;  // keys ascending from `first`
  };
  const std::vector<Case> cases = {
      {"one row", 5, {{5, "abc"}}},
      {"rows next to each other", 0, {{0, "a"}, {1, "bb"}, {2, "ccc"}}},
      {"gaps in the keys, a long row", 7, {{7, "x"}, {300, std::string(200, 'y')}, {70000, "z"}}},
      {"an empty row", 1, {{1, ""}, {2, "q"}}},
      {"the last key of the key space",
       (int64_t{1} << kHashBits) - 1,
       {{(int64_t{1} << kHashBits) - 1, "end"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string record;
    int64_t last = c.first;
    for (const auto& [key, bytes] : c.rows) {
      AppendToRecord(key - last, bytes, &record);
      last = key;
    }
    const std::vector<uint8_t> exact(record.begin(), record.end());
    std::vector<RowView> rows;
    ASSERT_TRUE(SplitRecord(exact.data(), exact.size(), c.first, &rows));
    ASSERT_EQ(rows.size(), c.rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].key, c.rows[i].first);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(rows[i].data), rows[i].size),
                c.rows[i].second);
    }
  }
}

TEST(IndexRows, DamagedRecordsAreRefused) {
  struct Case {
    const char* name;
    int64_t first;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"a row longer than the record", 0, {0, 5, 'a', 'b'}},
      {"cut inside a size", 0, {0, 0x80}},
      {"cut after a key", 0, {0}},
      {"a first row away from the record's key", 0, {1, 1, 'a'}},
      {"a later row at the same key", 0, {0, 1, 'a', 0, 1, 'b'}},
      {"a key past the key space", (int64_t{1} << kHashBits) - 1, {0, 0, 1, 0}},
      {"a negative record key", -1, {0, 1, 'a'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RowView> rows;
    EXPECT_FALSE(SplitRecord(c.bytes.data(), c.bytes.size(), c.first, &rows));
  }
}

}  // namespace
}  // namespace zv::catalogue
