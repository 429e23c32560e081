// VoteBins keeps every vote, each track's in one bin and in order; the
// leading tracks counted a bin at a time are those of counting every vote
// in one sorted table.
#include "fingerprint/matcher/vote_bins.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace zv::fingerprint {
namespace {

StoredVote VoteOf(int64_t track, int32_t referenceFrame, uint32_t pair) {
  return {static_cast<uint64_t>(track) << kHashBits | (pair & kAnchorMask), referenceFrame, pair};
}

// Votes as a test gives them: a vote's offset is its reference frame (the
// query frame is 0), its shift one of kShifts by its pair.
constexpr float kShifts[] = {-300.0f, -3.0f,  -1.0f, -0.999f, 0.0f,   0.999f,
                             1.0f,    2.999f, 3.0f,  22.5f,   200.0f, 300.0f};
uint64_t TestCellOf(const StoredVote& v) {
  return CellOf({TrackOf(v), 0, v.referenceFrame, kShifts[v.pair % std::size(kShifts)], 0});
}

// The leading tracks by counting every vote in one sorted table.
std::vector<Candidate> SortedLeaders(const std::vector<StoredVote>& votes, int least, size_t size) {
  std::map<uint64_t, int> cells;
  for (const StoredVote& v : votes) ++cells[TestCellOf(v)];
  std::map<int64_t, Candidate> best;
  for (const auto& [cell, count] : cells) {
    const auto next = cells.find(cell + 1);
    const int total = count + (next == cells.end() ? 0 : next->second);
    if (total < least) continue;
    const int64_t track = TrackOfCell(cell);
    auto [it, added] = best.emplace(track, Candidate{track, total, cell});
    if (!added && total > it->second.count) it->second = {track, total, cell};  // cells ascend
  }
  std::vector<Candidate> leaders;
  for (const auto& [track, c] : best) leaders.push_back(c);
  std::sort(leaders.begin(), leaders.end(), Leads);
  if (leaders.size() > size) leaders.resize(size);
  return leaders;
}

struct Case {
  std::string name;
  double expected;  // votes the bins are reset for
  std::vector<StoredVote> votes;
  int least = 0;
  size_t size = 10;
};

// Votes of `tracks` random tracks (ids from `firstTrack`) at offsets within
// `offsets` frames of 0 and random shifts.
std::vector<StoredVote> RandomVotes(std::mt19937_64* random, size_t n, int64_t firstTrack,
                                    int tracks, int offsets) {
  std::vector<StoredVote> votes;
  for (size_t i = 0; i < n; ++i) {
    const int64_t track = firstTrack + static_cast<int64_t>((*random)() % tracks);
    const auto offset = static_cast<int32_t>((*random)() % (2 * offsets)) - offsets;
    votes.push_back(VoteOf(track, offset, static_cast<uint32_t>((*random)() % 64)));
  }
  return votes;
}

std::vector<Case> Cases() {
  std::mt19937_64 random(11);
  std::vector<Case> cases;
  cases.push_back({"no votes", 100000, {}});
  cases.push_back({"a large catalogue's chance votes, in many bins", 200000,
                   RandomVotes(&random, 200000, 1, 50000, 6000)});
  cases.push_back({"more votes than the bins were set for, in one bin", 0,
                   RandomVotes(&random, 60000, 1, 3000, 600)});
  cases.push_back({"one track with every vote", 50000, RandomVotes(&random, 50000, 77, 1, 2000)});
  // Ties everywhere: few votes per track, few places.
  cases.push_back({"ties of count and of track", 30000, RandomVotes(&random, 30000, 1, 5000, 96)});
  cases.push_back(
      {"few cells reach the least", 100000, RandomVotes(&random, 100000, 1, 20000, 3000), 4, 10});
  cases.push_back(
      {"fewer leaders asked for", 100000, RandomVotes(&random, 100000, 1000000, 4000, 500), 0, 3});
  cases.push_back({"none asked for", 1000, RandomVotes(&random, 1000, 1, 10, 500), 0, 0});
  cases.push_back({"track ids near the largest", 20000,
                   RandomVotes(&random, 20000, (int64_t{1} << 40) - 200, 150, 300)});
  // Offsets and shifts on both sides of cell boundaries, and beyond the
  // clamped ends (the last offset cell is (kOffsetMask - 1 - kOffsetBias)
  // x 96 frames on, the first -kOffsetBias x 96): a cell's votes and its
  // next's decide, and the best of a track's cells with equal totals is the
  // lowest.
  Case edges{"votes at cell boundaries", 5000, {}};
  const int32_t offsets[] = {-97,     -96,     -1,      0,       95,       96,       191,     192,
                             6291263, 6291264, 6291360, 7000000, -6291456, -6291457, -7000000};
  for (int64_t track : {3, 4, 5}) {
    for (int32_t offset : offsets) {
      for (uint32_t pair = 0; pair < std::size(kShifts); ++pair) {
        for (int64_t k = 0; k <= (track + offset + pair) % 4; ++k) {
          edges.votes.push_back(VoteOf(track, offset, pair));
        }
      }
    }
  }
  std::shuffle(edges.votes.begin(), edges.votes.end(), random);
  cases.push_back(edges);
  return cases;
}

TEST(VoteBinsTest, KeepsEveryVoteEachTracksInOneBinInOrder) {
  VoteBins bins;  // one for every case: a reset forgets the votes before
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    bins.Reset(c.expected);
    ASSERT_GE(bins.bins(), 1u);
    ASSERT_LE(bins.bins(), VoteBins::kMaxBins);
    ASSERT_EQ(bins.bins() & (bins.bins() - 1), 0u) << "a power of two";
    for (const StoredVote& v : c.votes) bins.Add(v);
    EXPECT_EQ(bins.size(), c.votes.size());
    EXPECT_EQ(bins.empty(), c.votes.empty());
    // Each track's votes as added (the reference frame and pair tell votes
    // apart well enough for the order to show).
    std::map<int64_t, std::vector<std::pair<int32_t, uint32_t>>> want, got;
    for (const StoredVote& v : c.votes) want[TrackOf(v)].push_back({v.referenceFrame, v.pair});
    for (size_t b = 0; b < bins.bins(); ++b) {
      size_t n = 0;
      bins.ForEachIn(b, [&](const StoredVote& v) {
        EXPECT_EQ(bins.BinOf(TrackOf(v)), b);
        got[TrackOf(v)].push_back({v.referenceFrame, v.pair});
        ++n;
      });
      EXPECT_EQ(n, bins.BinSize(b));
    }
    EXPECT_EQ(got, want);
  }
}

TEST(LeadingTracksTest, SameAsCountingEveryVoteInOneSortedTable) {
  VoteBins bins;
  CellCounts counts;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // However many bins: one, and as many as the votes need.
    for (double expected : {0.0, c.expected}) {
      SCOPED_TRACE(expected);
      bins.Reset(expected);
      for (const StoredVote& v : c.votes) bins.Add(v);
      const std::vector<Candidate> got = LeadingTracks(bins, TestCellOf, c.least, c.size, &counts);
      const std::vector<Candidate> want = SortedLeaders(c.votes, c.least, c.size);
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].track, want[i].track);
        EXPECT_EQ(got[i].count, want[i].count);
        EXPECT_EQ(got[i].cell, want[i].cell);
      }
    }
  }
}

}  // namespace
}  // namespace zv::fingerprint
