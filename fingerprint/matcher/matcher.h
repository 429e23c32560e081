// Matching an excerpt's pairs against the catalogue.
//
// Every pair is looked up over a range of anchor frequencies (a speed or
// pitch change of up to +/-maxShift %) and, optionally, at the neighbouring
// time steps (a speed or tempo change). The hits are grouped by track; for
// the tracks with the most hits at one frequency shift, the hits are fitted
// to a line reference time = offset + scale x query time, and the number of
// hits on it (the score) decides. The frequency shift of the hits on the
// line gives the skew.
//
// Two catalogued tracks heard at once (one mixed in under the other) give
// two sure lines; the louder track, by the loudness envelopes, is the
// answer.
//
// The search reads the catalogue through CatalogueReader only, so any
// catalogue that implements it (the SQLite one, or one on a server) can be
// searched. The parts: vote_cells.h (votes and their cells), vote_bins.h
// (a stage's votes by track, and the tracks leading in cells), line_fit.h,
// lookup_plan.h (what to look up within a budget), search_stage.h (one
// stage); matcher.cc stages the search.
//
// Threads: any; uses the catalogue it is given, which no other thread may
// use meanwhile.
#ifndef ZV_FINGERPRINT_MATCHER_MATCHER_H_
#define ZV_FINGERPRINT_MATCHER_MATCHER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "fingerprint/fingerprint.h"
#include "fingerprint/matcher/catalogue_reader.h"

namespace zv::fingerprint {

// A place to search: pairs whose reference anchor lies within `radius`
// log-frequency units of the query's anchor less `shift`, at the time step
// a time scale of `scale` (reference / query) gives them and the nearer
// neighbouring step.
struct Probe {
  double shift = 0;
  int radius = 0;
  double scale = 1;
};

struct MatchOptions {
  int maxShift = 11;            // log-frequency units (1 %) searched either way
  bool probeTimeSteps = true;   // look up the neighbouring time steps too
  bool nearerStepOnly = false;  // with probeTimeSteps: only the nearer of the two
  double maxScale = 0.115;      // time scales searched: 1 +/- this
  int minScore = 10;            // hits on the line for a match
  int pairStride = 1;           // only every pairStride-th pair is looked up
  std::vector<Probe> probes;    // when not empty: only these places, not the above
  // When above 0 and the catalogue keeps key counts: the index entries the
  // search reads at most (about). When the pairs to look up would read
  // more, the pairs whose keys are rarest are looked up instead (from all
  // of them, not every pairStride-th), as many as the budget allows.
  int64_t budget = 0;
  // With pairStride above 1 and the catalogue's key counts: instead of
  // every pairStride-th pair, the pairs of rarest keys (from all of them),
  // as many as read about the index entries every pairStride-th pair would.
  // A rare key's entries are fewer chance votes, so a survey of the same
  // cost looks up more of the excerpt's pairs.
  bool rarestSample = false;
};

// What an excerpt is searched with.
struct Query {
  std::vector<QueryPair> pairs;   // QueryPairs of its kQuery peaks
  std::vector<uint8_t> loudness;  // its LoudnessEnvelope in kLoudnessWindow blocks
};

// The query of an excerpt (mono, kSampleRate).
Query MakeQuery(const std::vector<float>& samples);

// The stages of Identify's search, in the order they run.
enum class Stage : uint8_t { kNarrow, kSurvey, kProbed, kRaritySurvey, kRarityProbed };

// A line of votes found for a track.
struct FoundLine {
  int64_t track = 0;
  int score = 0;
  double shift = 0;              // log-frequency units, query - reference
  double scale = 1;              // reference time / query time
  int anchors = 0;               // the line's distinct anchor coincidences (Line::anchors)
  double offset = 0;             // seconds into the reference where the excerpt starts
  Stage stage = Stage::kNarrow;  // (Identify's candidates) the stage that fitted it
};

struct MatchResult {
  bool found = false;            // the best track cleared the threshold
  int64_t track = 0;             // the best track (also when not found), 0 for none
  int score = 0;                 // hits on its line
  int anchors = 0;               // its line's distinct anchor coincidences
  int runnerUp = 0;              // the next track's score
  int runnerUpAnchors = 0;       // the next track's line's anchor coincidences
  int third = 0;                 // the score of the track after it
  int64_t runnerUpTrack = 0;     // the next track, 0 for none
  bool mixed = false;            // two tracks played at once; the louder is `track`
  bool verified = false;         // a weak line the loudness envelopes agree with
  double confidence = 0;         // in [0, 1]
  double skew = 0;               // query frequency / reference frequency - 1
  double timeScale = 1;          // reference time per query time
  double offset = 0;             // seconds into the reference where the excerpt starts
  std::vector<FoundLine> lines;  // the lines fitted, best first
  // Identify: the lines every stage fitted, best first (the same track at
  // the same place once, with its best score).
  std::vector<FoundLine> candidates;
  int64_t lookups = 0;  // index range scans made
  int64_t hits = 0;     // index entries they returned

  // Other tracks with a line at the best one's place and more than half its
  // score: the same music in other files (a copy, another format). They
  // count neither as runners-up nor in `lines`; the session may answer
  // with one of them instead.
  std::vector<int64_t> sameRecording;
};

constexpr int64_t kStageBudget = 2000000;

// Finds the best track for `query`. The catalogue's failure when it can't
// be read.
Status FindMatch(CatalogueReader* catalogue, const Query& query, const MatchOptions& options,
                 MatchResult* result);

// The search the recognition session makes: first a narrow one (excerpts
// played unchanged); unless it found a sure match that no louder track can
// hide behind, a wide survey with a sample of the pairs (speed, tempo and
// pitch changes within +/-10 %), and then all the pairs at the shifts and
// time scales of the survey's best lines; when that finds nothing, a
// survey of as many entries by the pairs of rarest keys and the probed
// search at its places, where a match needs more votes. When none of them
// is sure, the best line left, if it has enough votes, is verified by the
// loudness envelopes (EnvelopeAgreement) and is a match (`verified`) when
// the excerpt's loudness follows its track's there; failing that, the
// best few lines of all the stages (VerifyWeakLines). Each stage reads at
// most about kStageBudget index entries, so the time a search takes stops growing
// with the catalogue beyond about a thousand three-minute tracks.
// The catalogue's failure when it can't be read.
Status Identify(CatalogueReader* catalogue, const Query& query, MatchResult* result);

// How Identify ends when no stage was sure (*result its last stage's
// answer, not found; `candidates` the lines of every stage, best first):
// *result's own line is a match when it has enough votes and anchors and
// the excerpt's level changes follow its track's there; else the best few
// candidates with enough votes and anchors are checked by their level
// changes and levels together, and *result becomes a match on the one
// that agrees best, if it agrees enough (`verified`, the track, place and
// skew of that line; the line it replaces becomes the runner-up). A mixed
// result is left as it is. The catalogue's failure when it can't be read.
Status VerifyWeakLines(CatalogueReader* catalogue, const Query& query,
                       const std::vector<FoundLine>& candidates, MatchResult* result);

}  // namespace zv::fingerprint

#endif  // ZV_FINGERPRINT_MATCHER_MATCHER_H_
