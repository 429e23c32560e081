// The store on PostgreSQL in one file: its schema and upgrade, the batches
// written by COPY, their merges, the sharded layout and the lookups all
// share one row format and key layout (a row's first hash and shift), which
// split files would each have to repeat.
#include "catalogue/postgres/pg_catalogue.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "catalogue/index_rows.h"
#include "catalogue/postgres/key_spans.h"
#include "catalogue/varint.h"

namespace zv::catalogue {
namespace {

constexpr uint32_t kHashSpace = 1u << kHashBits;
// A row's key holds its shift in the low kShiftBits bits.
constexpr int kShiftBits = 4;
// Rows span at most one time step's anchors; shard bounds and merge slices
// fall on multiples of that span, so that no row straddles one.
constexpr int kMaxRowShift = fingerprint::kAnchorBits;
constexpr uint32_t kMaxRowSpan = 1u << kMaxRowShift;
// Schema 1's rows: every batch's keyed by hash >> kVersion1Shift.
constexpr int kVersion1Shift = 6;
// A lookup range that would name more rows than this is read as a span of
// keys instead.
constexpr size_t kMaxKeysPerRange = 256;
// At most this many spans of keys go in one statement (each is two of its
// parameters); beyond that, the spans closest together are read as one,
// rows between them included (and then left out by their hashes).
constexpr size_t kMaxSpans = 512;

// The row shift of a batch of `entries` entries: rows of about four times
// the SQLite file's few dozen entries, since a row here costs a tuple's
// header and two index entries (a lookup decodes a little more of a small
// batch's rows; a large batch's are one hash each either way).
int RowShift(uint64_t entries) { return std::min(RowShiftFor(entries / 4), kMaxRowShift); }
// Batches are leveled: a batch written by level of size (0 below
// kFirstLevelEntries entries, each further level kFanIn times as many), a
// merged one a level above its sources or by its size if that is higher,
// so that each entry is written again once per level and small batches
// are never merged with large ones. kFanIn batches of one level are
// merged into one; batches of kTopEntries (some 17 million entries, 3,000
// tracks) or more are never merged again, so that no merge rewrites more
// than kFanIn batches below that size, whatever the catalogue's size.
// Batches of layout 2 hold rows of schema 2 (no directory) and are never
// merged either.
constexpr int64_t kFirstLevelEntries = int64_t{1} << 18;
constexpr int64_t kTopEntries = int64_t{1} << 24;
int LevelOf(int64_t entries) {
  int level = 0;
  for (int64_t bound = kFirstLevelEntries; entries >= bound; bound *= PgCatalogue::kFanIn) ++level;
  return level;
}
// Rows of a merged batch, made by the server that holds the rows of
// `sources` in `table`: each source row's directory unnested into its
// hashes' segments, the segments of one hash from every source joined (in
// batch order: a segment is whole groups of one hash, so joined segments
// are one), then grouped into rows of `shift` with their directory.
std::string MergeSql(const std::string& table, const std::string& sources, int64_t merged,
                     int shift) {
  const std::string s = std::to_string(shift);
  return "INSERT INTO " + table +
         " (bucket, batch, hashes, ends, data) "
         "SELECT ((h >> " +
         s + ") << " + std::to_string(shift + 4) + ") | " + s + ", " + std::to_string(merged) +
         ", array_agg(h ORDER BY h), array_agg(e ORDER BY h), "
         "string_agg(bytes, ''::bytea ORDER BY h) "
         "FROM (SELECT h, bytes, (sum(length(bytes)) OVER (PARTITION BY h >> " +
         s +
         " ORDER BY h))::integer AS e "
         "FROM (SELECT u.h, string_agg(substring(r.data FROM u.b + 1 FOR u.e - u.b), ''::bytea "
         "ORDER BY r.batch) AS bytes "
         "FROM " +
         table +
         " r CROSS JOIN LATERAL (SELECT x.h, x.e, "
         "coalesce(lag(x.e) OVER (ORDER BY x.i), 0) AS b "
         "FROM unnest(r.hashes, r.ends) WITH ORDINALITY AS x (h, e, i)) u "
         "WHERE r.batch = ANY('" +
         sources +
         "'::bigint[]) GROUP BY u.h) per_hash) placed "
         "GROUP BY h >> " +
         s;
}
// Memory for a merge's sorts (the segments of up to a few million hashes).
constexpr const char* kMergeMemory = "SET LOCAL work_mem = '256MB'";
// The garbage that may go: its time is past (an unfinished merge's rows
// are kept an hour) and no snapshot open on this database but this
// session's has an xmin at or before the transaction that listed the
// merge (as old or older: an age at least as great). A reader's snapshot
// pins its xmin until it ends, with or without an xid of its own.
constexpr const char* kDueGarbageSql =
    "SELECT coalesce(array_agg(batch ORDER BY batch), '{}')::text FROM zv_garbage g "
    "WHERE after < now() AND NOT EXISTS (SELECT 1 FROM pg_stat_activity a "
    "WHERE a.pid <> pg_backend_pid() AND a.datname = current_database() "
    "AND age(a.backend_xmin) >= age(g.listed_by))";
// A merge through the client reads and writes its rows in slices of about
// this many entries.
constexpr int64_t kMergeSliceEntries = int64_t{1} << 21;
// Serialises making the schema and merging batches among writers.
constexpr const char* kSchemaLock = "7270101";
constexpr const char* kMergeLock = "7270102";
constexpr const char* kGarbageLock = "7270103";

// The tables beside the index; the index table itself comes from
// kIndexTable and its partitions.
constexpr const char* kTables = R"sql(
CREATE TABLE zv_schema (version integer NOT NULL);
CREATE SEQUENCE track_ids;
CREATE SEQUENCE batch_ids;
CREATE TABLE tracks (
  id bigint PRIMARY KEY,
  path text NOT NULL UNIQUE,
  content_hash text NOT NULL,
  title text NOT NULL,
  artist text NOT NULL,
  isrc text NOT NULL,
  genres bytea NOT NULL,
  duration double precision NOT NULL,
  landmarks bigint NOT NULL,
  groups bytea NOT NULL,
  loudness bytea NOT NULL);
CREATE TABLE dropped (track bigint PRIMARY KEY);
CREATE TABLE batches (batch bigint PRIMARY KEY, level integer NOT NULL, entries bigint NOT NULL,
  shift integer NOT NULL, layout integer NOT NULL, tracks bigint[]);
CREATE TABLE count_changes (batch bigint PRIMARY KEY, data bytea NOT NULL);
CREATE TABLE zv_garbage (batch bigint PRIMARY KEY, after timestamptz NOT NULL, listed_by xid);
CREATE TABLE index_records (bucket integer NOT NULL, batch bigint NOT NULL, data bytea NOT NULL,
  hashes integer[], ends integer[]) PARTITION BY RANGE (bucket);
)sql";

// A partition's table, on this server or on a shard. Rows stay in the
// table's pages up to a page's size and are never compressed (packed
// entries don't shrink): reading one costs no second lookup.
constexpr const char* kPartTable = R"sql(
CREATE TABLE IF NOT EXISTS index_records_part (
  bucket integer NOT NULL, batch bigint NOT NULL, data bytea NOT NULL,
  hashes integer[], ends integer[],
  PRIMARY KEY (bucket, batch)) WITH (toast_tuple_target = 8160);
ALTER TABLE index_records_part ALTER COLUMN data SET STORAGE EXTERNAL;
CREATE INDEX IF NOT EXISTS index_records_part_batch ON index_records_part (batch, bucket);
)sql";

// A partition bound of schema 1 (a number of 64-hash buckets, MINVALUE or
// MAXVALUE) as schema 2's; empty when it can't be read.
std::string Version2Bound(const std::string& bound) {
  if (bound == "MINVALUE" || bound == "MAXVALUE") return bound;
  if (bound.empty() || bound.size() > 9 ||
      bound.find_first_not_of("0123456789") != std::string::npos) {
    return "";
  }
  return std::to_string(std::stoll(bound) << (kVersion1Shift + kShiftBits));
}

constexpr const char* kTrackColumns =
    "id, path, content_hash, title, artist, isrc, genres, duration, landmarks";

uint32_t Be32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
uint64_t Be64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return __builtin_bswap64(v);
}
void PutBe16(int16_t v, std::string* out) {
  const uint16_t b = __builtin_bswap16(static_cast<uint16_t>(v));
  out->append(reinterpret_cast<const char*>(&b), 2);
}
void PutBe32(uint32_t v, std::string* out) {
  const uint32_t b = __builtin_bswap32(v);
  out->append(reinterpret_cast<const char*>(&b), 4);
}
void PutBe64(uint64_t v, std::string* out) {
  const uint64_t b = __builtin_bswap64(v);
  out->append(reinterpret_cast<const char*>(&b), 8);
}

// Binary-format values of a result.
int64_t Int64(pg_result* r, int row, int col) {
  return static_cast<int64_t>(Be64(PQgetvalue(r, row, col)));
}
int32_t Int32(pg_result* r, int row, int col) {
  return static_cast<int32_t>(Be32(PQgetvalue(r, row, col)));
}
double Double(pg_result* r, int row, int col) {
  const uint64_t bits = Be64(PQgetvalue(r, row, col));
  double v;
  std::memcpy(&v, &bits, 8);
  return v;
}
std::string Bytes(pg_result* r, int row, int col) {
  return std::string(PQgetvalue(r, row, col), PQgetlength(r, row, col));
}

uint64_t ZigZag(int64_t v) {
  return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
}
int64_t UnZigZag(uint64_t v) { return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1); }

// Texts as (length, bytes) pairs.
std::string PackTexts(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) {
    PutVarint(t.size(), &out);
    out += t;
  }
  return out;
}
bool UnpackTexts(const std::string& data, std::vector<std::string>* texts) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t at = 0;
  while (at < data.size()) {
    uint64_t n;
    if (!GetVarint(p, data.size(), &at, &n) || n > data.size() - at) return false;
    texts->emplace_back(data.substr(at, n));
    at += n;
  }
  return true;
}

// Key-count changes: (group gap, change) pairs for the groups that changed.
std::string PackCounts(const std::vector<int64_t>& changes) {
  std::string out;
  uint32_t last = 0;
  for (uint32_t g = 0; g < changes.size(); ++g) {
    if (changes[g] == 0) continue;
    PutVarint(g - last, &out);
    PutVarint(ZigZag(changes[g]), &out);
    last = g;
  }
  return out;
}
bool AddCounts(const std::string& data, std::vector<int64_t>* sums) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t at = 0;
  uint64_t g = 0;
  while (at < data.size()) {
    uint64_t gap, change;
    if (!GetVarint(p, data.size(), &at, &gap) || !GetVarint(p, data.size(), &at, &change)) {
      return false;
    }
    g += gap;
    if (g >= sums->size()) return false;
    (*sums)[g] += UnZigZag(change);
  }
  return true;
}

// Ascending numbers as gaps (a track's key groups, repeats kept).
std::string PackAscending(const std::vector<uint32_t>& values) {
  std::string out;
  uint32_t last = 0;
  for (uint32_t v : values) {
    PutVarint(v - last, &out);
    last = v;
  }
  return out;
}
bool UnpackAscending(const std::string& data, std::vector<uint32_t>* values) {
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  size_t at = 0;
  uint64_t v = 0;
  while (at < data.size()) {
    uint64_t gap;
    if (!GetVarint(p, data.size(), &at, &gap)) return false;
    v += gap;
    if (v >= kKeyGroups) return false;
    values->push_back(static_cast<uint32_t>(v));
  }
  return true;
}

std::string IntArray(const std::vector<int64_t>& values) {
  std::string text = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(values[i]);
  }
  return text + "}";
}

// An integer array's text ("{1,2,3}") as numbers; false when it isn't one.
bool ParseIntArray(const std::string& text, std::vector<int64_t>* values) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  for (size_t at = 1; at + 1 < text.size();) {
    char* end = nullptr;
    values->push_back(std::strtoll(text.c_str() + at, &end, 10));
    const size_t next = static_cast<size_t>(end - text.c_str());
    if (next == at || (text[next] != ',' && next + 1 != text.size())) return false;
    at = next + 1;
  }
  return true;
}

// The tracks whose entries `entries` holds, ascending.
std::vector<int64_t> TracksOf(const std::vector<Hit>& entries) {
  std::vector<int64_t> tracks;
  for (const Hit& h : entries) tracks.push_back(h.track);
  std::sort(tracks.begin(), tracks.end());
  tracks.erase(std::unique(tracks.begin(), tracks.end()), tracks.end());
  return tracks;
}

// The elements of an integer[] in binary form: false unless it is one
// dimension of non-null int4 (or empty).
struct IntArrayView {
  const char* at = nullptr;
  size_t size = 0;
  uint32_t operator[](size_t i) const { return Be32(at + 8 * i + 4); }
};
bool ViewIntArray(const char* value, int length, IntArrayView* view) {
  if (length < 12) return false;
  const uint32_t dims = Be32(value);
  if (dims == 0) {
    *view = {};
    return true;
  }
  if (dims != 1 || length < 20 || Be32(value + 4) != 0 || Be32(value + 8) != 23) return false;
  const uint32_t n = Be32(value + 12);
  if (static_cast<size_t>(length) != 20 + size_t{8} * n) return false;
  *view = {value + 20, n};
  for (size_t i = 0; i < n; ++i) {
    if (Be32(value + 20 + 8 * i) != 4) return false;
  }
  return true;
}

// Appends the entries with hashes in [lo, hi] of a row with a directory:
// `hashes` (ascending) and `ends`, where segment i, bytes ends[i - 1] to
// ends[i] of `data`, holds groups of hash hashes[i] alone. False when the
// row is damaged.
bool UnpackSegments(const uint8_t* data, size_t size, const char* hashArray, int hashLength,
                    const char* endArray, int endLength, uint32_t lo, uint32_t hi,
                    std::vector<Hit>* out) {
  IntArrayView hashes, ends;
  if (!ViewIntArray(hashArray, hashLength, &hashes) || !ViewIntArray(endArray, endLength, &ends) ||
      hashes.size != ends.size) {
    return false;
  }
  // The first segment at or above lo.
  size_t from = 0, to = hashes.size;
  while (from < to) {
    const size_t mid = (from + to) / 2;
    if (hashes[mid] < lo) {
      from = mid + 1;
    } else {
      to = mid;
    }
  }
  for (size_t i = from; i < hashes.size && hashes[i] <= hi; ++i) {
    const size_t begin = i == 0 ? 0 : ends[i - 1], end = ends[i];
    if (begin > end || end > size) return false;
    const size_t before = out->size();
    if (!UnpackRow(data + begin, end - begin, hashes[i], 0, out)) return false;
    for (size_t k = before; k < out->size(); ++k) {
      if ((*out)[k].hash != hashes[i]) return false;
    }
  }
  return true;
}

// Runs `statements` on a fresh connection to `conninfo`.
Status Run(const std::string& conninfo, const std::string& statements) {
  StatusOr<std::unique_ptr<PgConnection>> db = PgConnection::Connect(conninfo);
  if (!db.ok()) return db.status();
  StatusOr<PgResult> done = (*db)->Exec(statements);
  return done.ok() ? Status::Ok() : done.status();
}

}  // namespace

StatusOr<std::unique_ptr<PgCatalogue>> PgCatalogue::Open(const std::string& conninfo, Mode mode) {
  StatusOr<std::unique_ptr<PgConnection>> connected = PgConnection::Connect(conninfo);
  if (!connected.ok()) return connected.status();
  std::unique_ptr<PgConnection> db = std::move(connected).value();
  const auto timeout = mode == Mode::kRead
                           ? std::chrono::duration_cast<std::chrono::milliseconds>(kSearchTimeout)
                           : std::chrono::duration_cast<std::chrono::milliseconds>(kWriteTimeout);
  db->SetDeadline(PgConnection::Clock::now() + kConnectTimeout);
  std::unique_ptr<PgCatalogue> catalogue(new PgCatalogue(std::move(db), mode));
  PgConnection* c = catalogue->db_.get();
  // The schema's version, made first when writing and there is none.
  // Generic plans: a lookup's thousands of keys are then not weighed one by
  // one each time it is planned (partitions are still pruned as it starts).
  std::string sql = "SET statement_timeout = " + std::to_string(timeout.count()) +
                    "; SET plan_cache_mode = force_generic_plan"
                    "; SELECT to_regclass('zv_schema') IS NOT NULL";
  StatusOr<PgResult> there = c->Exec(sql);
  if (!there.ok()) return there.status();
  if (std::strcmp(PQgetvalue(there->get(), 0, 0), "t") != 0) {
    if (mode == Mode::kRead) {
      return ProblemStatus(Problem::kMissing, "there is no catalogue in the database " + c->name() +
                                                  "; make one with: zv-catalog add MUSIC-FOLDER");
    }
    c->SetDeadline(PgConnection::Clock::time_point::max());
    const std::string make = std::string("BEGIN; SELECT pg_advisory_xact_lock(") + kSchemaLock +
                             "); DO $$ BEGIN IF to_regclass('zv_schema') IS NULL THEN " +
                             "EXECUTE $s$" + kTables + kPartTable +
                             "ALTER TABLE index_records ATTACH PARTITION index_records_part "
                             "FOR VALUES FROM (MINVALUE) TO (MAXVALUE);" +
                             "INSERT INTO zv_schema VALUES (" + std::to_string(kPgSchemaVersion) +
                             ");$s$; END IF; END $$; COMMIT";
    if (StatusOr<PgResult> made = c->Exec(make); !made.ok()) {
      (void)c->Exec("ROLLBACK");
      return made.status();
    }
  }
  StatusOr<PgResult> read = c->Exec("SELECT version FROM zv_schema");
  if (!read.ok()) return read.status();
  PgResult version = std::move(read).value();
  if (PQntuples(version.get()) != 1) {
    return ProblemStatus(Problem::kNotCatalogue,
                         "the catalogue in " + c->name() + " is damaged (no schema version)");
  }
  const int v = std::atoi(PQgetvalue(version.get(), 0, 0));
  if (v > kPgSchemaVersion) {
    return ProblemStatus(Problem::kNewer, "the catalogue in " + c->name() +
                                              " was made by a newer version of zv (schema " +
                                              std::to_string(v) + "); update zv to use it");
  }
  if (v < 1) {
    return ProblemStatus(
        Problem::kNotCatalogue,
        "the catalogue in " + c->name() + " is damaged (schema " + std::to_string(v) + ")");
  }
  catalogue->schema_ = v;
  if (mode == Mode::kUpdate) {
    // The shards: each foreign partition's server and its table there,
    // named as postgres_fdw names it (its options, else the foreign
    // table's own schema and name).
    StatusOr<PgResult> foreign = c->Exec(
        "SELECT s.srvname, quote_ident(coalesce((SELECT option_value FROM "
        "pg_options_to_table(f.ftoptions) WHERE option_name = 'schema_name'), n.nspname)) || '.' "
        "|| quote_ident(coalesce((SELECT option_value FROM pg_options_to_table(f.ftoptions) "
        "WHERE option_name = 'table_name'), c.relname)) "
        "FROM pg_inherits i JOIN pg_foreign_table f ON f.ftrelid = i.inhrelid "
        "JOIN pg_class c ON c.oid = f.ftrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
        "JOIN pg_foreign_server s ON s.oid = f.ftserver "
        "WHERE i.inhparent = 'index_records'::regclass ORDER BY 1");
    if (!foreign.ok()) return foreign.status();
    for (int i = 0; i < PQntuples(foreign->get()); ++i) {
      catalogue->shards_.push_back(
          {PQgetvalue(foreign->get(), i, 0), PQgetvalue(foreign->get(), i, 1)});
    }
    catalogue->sharded_ = !catalogue->shards_.empty();
  }
  c->SetDeadline(PgConnection::Clock::time_point::max());
  if (v < kPgSchemaVersion && mode == Mode::kUpdate) {
    ZV_RETURN_IF_ERROR(catalogue->Upgrade());
  }
  return catalogue;
}

Status PgCatalogue::CreateSharded(const std::string& conninfo,
                                  const std::vector<std::string>& shards) {
  if (shards.empty()) return ProblemStatus(Problem::kOther, "no shards given");
  StatusOr<std::unique_ptr<PgConnection>> connected = PgConnection::Connect(conninfo);
  if (!connected.ok()) return connected.status();
  PgConnection* db = connected->get();
  StatusOr<PgResult> there = db->Exec("SELECT to_regclass('zv_schema') IS NOT NULL");
  if (!there.ok()) return there.status();
  if (std::strcmp(PQgetvalue(there->get(), 0, 0), "t") == 0) {
    return ProblemStatus(Problem::kOther,
                         "the database " + db->name() + " already holds a catalogue");
  }
  auto literal = [&](const char* value) {
    char* quoted = PQescapeLiteral(db->raw(), value, std::strlen(value));
    std::string text = quoted ? quoted : "''";
    PQfreemem(quoted);
    return text;
  };
  std::string sql = std::string(
                        "BEGIN; CREATE EXTENSION IF NOT EXISTS postgres_fdw; "
                        "CREATE EXTENSION IF NOT EXISTS dblink;") +
                    kTables;
  for (size_t i = 0; i < shards.size(); ++i) {
    // The shard's own table first, straight on the shard.
    ZV_RETURN_IF_ERROR(Run(shards[i], kPartTable));
    char* message = nullptr;
    PQconninfoOption* options = PQconninfoParse(shards[i].c_str(), &message);
    PQfreemem(message);
    if (!options) {
      return ProblemStatus(Problem::kOther,
                           "shard " + std::to_string(i + 1) + "'s connection string can't be read");
    }
    std::string server, mapping;
    for (const PQconninfoOption* o = options; o->keyword; ++o) {
      if (!o->val || !*o->val) continue;
      const std::string key = o->keyword;
      std::string* to = key == "user" || key == "password" ? &mapping : &server;
      if (key == "host" || key == "hostaddr" || key == "port" || key == "dbname" ||
          key == "sslmode" || key == "sslrootcert" || key == "sslcert" || key == "sslkey" ||
          key == "user" || key == "password" || key == "service") {
        *to += (to->empty() ? "" : ", ") + key + " " + literal(o->val);
      }
    }
    PQconninfoFree(options);
    const std::string name = "zv_shard_" + std::to_string(i + 1);
    // Bounds on row boundaries: keys of first hashes that are multiples of
    // the widest row's span.
    constexpr uint64_t kSpans = kHashSpace / kMaxRowSpan;
    const uint64_t lo = (kSpans * i / shards.size()) << (kMaxRowShift + kShiftBits),
                   hi = (kSpans * (i + 1) / shards.size()) << (kMaxRowShift + kShiftBits);
    sql += "CREATE SERVER " + name + " FOREIGN DATA WRAPPER postgres_fdw OPTIONS (" + server +
           (server.empty() ? "" : ", ") +
           "async_capable 'true', fetch_size '10000', batch_size '1000');";
    sql += "CREATE USER MAPPING FOR PUBLIC SERVER " + name +
           (mapping.empty() ? "" : " OPTIONS (" + mapping + ")") + ";";
    sql += "CREATE FOREIGN TABLE index_records_" + std::to_string(i + 1) +
           " PARTITION OF index_records FOR VALUES FROM (" +
           (i == 0 ? std::string("MINVALUE") : std::to_string(lo)) + ") TO (" +
           (i + 1 == shards.size() ? std::string("MAXVALUE") : std::to_string(hi)) + ") SERVER " +
           name + " OPTIONS (table_name 'index_records_part');";
  }
  sql += "INSERT INTO zv_schema VALUES (" + std::to_string(kPgSchemaVersion) + "); COMMIT";
  StatusOr<PgResult> made = db->Exec(sql);
  if (made.ok()) return Status::Ok();
  (void)db->Exec("ROLLBACK");
  return made.status();
}

Status PgCatalogue::Upgrade() {
  // Rolled back on any failure (the failure stays what is reported).
  Status upgraded = UpgradeInTransaction();
  if (!upgraded.ok()) (void)Exec("ROLLBACK");
  return upgraded;
}

Status PgCatalogue::UpgradeInTransaction() {
  ZV_RETURN_IF_ERROR(
      Exec(std::string("BEGIN; SELECT pg_advisory_xact_lock(") + kSchemaLock + ")").status());
  // Another writer may have upgraded it meanwhile.
  ZV_ASSIGN_OR_RETURN(PgResult version, Exec("SELECT version FROM zv_schema FOR UPDATE"));
  const int from = std::atoi(PQgetvalue(version.get(), 0, 0));
  if (from >= kPgSchemaVersion) {
    schema_ = from;
    return Exec("COMMIT").status();
  }
  if (from <= 2 && !shards_.empty()) {
    // The shards' own tables first, through dblink (changes to a foreign
    // table stay on the coordinator), before this transaction holds locks
    // on them through postgres_fdw: dblink's connection would wait for
    // those. Columns no one writes yet, so they may stay if the rest fails.
    ZV_RETURN_IF_ERROR(Exec("CREATE EXTENSION IF NOT EXISTS dblink").status());
    for (const Shard& shard : shards_) {
      ZV_RETURN_IF_ERROR(Exec("SELECT dblink_exec($1, $2)",
                              {{shard.server},
                               {"ALTER TABLE " + shard.table +
                                " ADD COLUMN IF NOT EXISTS hashes integer[], "
                                "ADD COLUMN IF NOT EXISTS ends integer[]"}},
                              false)
                             .status());
    }
  }
  if (from == 1) ZV_RETURN_IF_ERROR(UpgradeRowKeys());
  // Schema 2 to 3: rows gain their directory (null in the rows already
  // there, which are read as they are and merged through the client),
  // batches their layout. A schema-2 writer still running fails on its
  // next batch (no layout given) rather than adding rows a merge can't
  // read.
  if (from <= 2) {
    ZV_RETURN_IF_ERROR(
        Exec("ALTER TABLE index_records ADD COLUMN hashes integer[], ADD COLUMN ends integer[]; "
             "ALTER TABLE batches ADD COLUMN layout integer NOT NULL DEFAULT 2; "
             "ALTER TABLE batches ALTER COLUMN layout DROP DEFAULT; "
             "CREATE TABLE zv_garbage (batch bigint PRIMARY KEY, "
             "after timestamptz NOT NULL)")
            .status());
  }
  // Schema 3 to 4: batches gain their track lists (null: not known, so a
  // merge of such a batch leaves out the entries of every removed track),
  // garbage the merge that made it. A schema-3 tool refuses the catalogue
  // from now on, so no batch without a list is added later.
  ZV_RETURN_IF_ERROR(Exec("ALTER TABLE batches ADD COLUMN tracks bigint[]; "
                          "ALTER TABLE zv_garbage ADD COLUMN listed_by xid; "
                          "UPDATE zv_schema SET version = " +
                          std::to_string(kPgSchemaVersion) + "; COMMIT")
                         .status());
  schema_ = kPgSchemaVersion;
  return Status::Ok();
}

Status PgCatalogue::UpgradeRowKeys() {
  // A schema-1 writer still running fails on its next batch (no shift
  // given) rather than adding rows of the old form.
  ZV_RETURN_IF_ERROR(Exec("ALTER TABLE batches ADD COLUMN shift integer NOT NULL DEFAULT " +
                          std::to_string(kVersion1Shift) +
                          "; ALTER TABLE batches ALTER COLUMN shift DROP "
                          "DEFAULT")
                         .status());
  ZV_ASSIGN_OR_RETURN(
      PgResult parts,
      Exec("SELECT c.oid::regclass::text, pg_get_expr(c.relpartbound, c.oid) FROM pg_inherits i "
           "JOIN pg_class c ON c.oid = i.inhrelid WHERE i.inhparent = 'index_records'::regclass"));
  // Each partition, on this server or a shard: bucket b becomes the key of
  // the shift-6 row that starts at hash b << 6 (by way of negative numbers,
  // so that no new key meets an old one), and its bounds move with it. All
  // are detached before any is attached again: a partition's new bounds
  // overlap its neighbours' old ones.
  const int64_t hop = kVersion1Shift + kShiftBits;
  std::string attach;
  for (int i = 0; i < PQntuples(parts.get()); ++i) {
    const std::string part = PQgetvalue(parts.get(), i, 0);  // quoted as needed
    const std::string bound = PQgetvalue(parts.get(), i, 1);
    const size_t open1 = bound.find('('), close1 = bound.find(')', open1 + 1);
    const size_t open2 = bound.find('(', close1 + 1), close2 = bound.find(')', open2 + 1);
    std::string from, to;
    if (close2 != std::string::npos) {
      from = Version2Bound(bound.substr(open1 + 1, close1 - open1 - 1));
      to = Version2Bound(bound.substr(open2 + 1, close2 - open2 - 1));
    }
    if (from.empty() || to.empty()) {
      return ProblemStatus(
          Problem::kNotCatalogue,
          "the catalogue " + name() + " can't be upgraded (a partition's bounds can't be read)");
    }
    ZV_RETURN_IF_ERROR(Exec("ALTER TABLE index_records DETACH PARTITION " + part + "; UPDATE " +
                            part + " SET bucket = -1 - bucket; UPDATE " + part +
                            " SET bucket = ((-1 - bucket) << " + std::to_string(hop) + ") | " +
                            std::to_string(kVersion1Shift))
                           .status());
    attach += "ALTER TABLE index_records ATTACH PARTITION " + part + " FOR VALUES FROM (" + from +
              ") TO (" + to + ");";
  }
  if (attach.empty()) return Status::Ok();
  return Exec(attach).status();
}

PgCatalogue::~PgCatalogue() = default;

StatusOr<PgResult> PgCatalogue::Timed(const std::function<StatusOr<PgResult>()>& exec) {
  if (!searching_) return exec();
  const auto start = PgConnection::Clock::now();
  db_->SetDeadline(start + waitLeft_);
  StatusOr<PgResult> done = exec();
  waitLeft_ -= PgConnection::Clock::now() - start;
  db_->SetDeadline(PgConnection::Clock::time_point::max());
  return done;
}

StatusOr<PgResult> PgCatalogue::Exec(const std::string& sql) {
  return Timed([&] { return db_->Exec(sql); });
}

StatusOr<PgResult> PgCatalogue::Exec(const std::string& sql, const std::vector<Param>& params,
                                     bool binaryResult) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const Param& p : params) {
    values.push_back(p.value.data());
    lengths.push_back(static_cast<int>(p.value.size()));
    formats.push_back(p.bytes ? 1 : 0);
  }
  // Text parameters must end in a NUL: std::string's data() does.
  return Timed([&] { return db_->Exec(sql, values, lengths, formats, binaryResult); });
}

Status PgCatalogue::ReadTrack(const std::string& where, const std::string& value, Track* track,
                              bool* found) {
  ZV_ASSIGN_OR_RETURN(
      PgResult r,
      Exec(std::string("SELECT ") + kTrackColumns + " FROM tracks WHERE " + where, {{value}}));
  *found = PQntuples(r.get()) > 0;
  if (!*found) return Status::Ok();
  pg_result* p = r.get();
  track->id = Int64(p, 0, 0);
  track->path = Bytes(p, 0, 1);
  track->contentHash = Bytes(p, 0, 2);
  track->title = Bytes(p, 0, 3);
  track->artist = Bytes(p, 0, 4);
  track->isrc = Bytes(p, 0, 5);
  track->genres.clear();
  UnpackTexts(Bytes(p, 0, 6), &track->genres);
  track->duration = Double(p, 0, 7);
  track->landmarks = Int64(p, 0, 8);
  return Status::Ok();
}

Status PgCatalogue::FindByPath(const std::string& path, Track* track, bool* found) {
  return ReadTrack("path = $1", path, track, found);
}

Status PgCatalogue::FindById(int64_t id, Track* track, bool* found) {
  return ReadTrack("id = $1", std::to_string(id), track, found);
}

Status PgCatalogue::List(std::vector<Track>* tracks) {
  ZV_ASSIGN_OR_RETURN(PgResult r, Exec(std::string("SELECT ") + kTrackColumns +
                                           " FROM tracks ORDER BY path COLLATE \"C\"",
                                       std::vector<Param>{}));
  pg_result* p = r.get();
  for (int i = 0; i < PQntuples(p); ++i) {
    Track t;
    t.id = Int64(p, i, 0);
    t.path = Bytes(p, i, 1);
    t.contentHash = Bytes(p, i, 2);
    t.title = Bytes(p, i, 3);
    t.artist = Bytes(p, i, 4);
    t.isrc = Bytes(p, i, 5);
    UnpackTexts(Bytes(p, i, 6), &t.genres);
    t.duration = Double(p, i, 7);
    t.landmarks = Int64(p, i, 8);
    tracks->push_back(std::move(t));
  }
  return Status::Ok();
}

Status PgCatalogue::Totals(int64_t* tracks, double* seconds) {
  ZV_ASSIGN_OR_RETURN(
      PgResult r, Exec("SELECT count(*), coalesce(sum(duration), 0)::double precision FROM tracks",
                       std::vector<Param>{}));
  *tracks = Int64(r.get(), 0, 0);
  *seconds = Double(r.get(), 0, 1);
  return Status::Ok();
}

Status PgCatalogue::InTransaction(const std::function<Status()>& work) {
  if (depth_ > 0) return work();
  ZV_RETURN_IF_ERROR(Exec("BEGIN").status());
  ++depth_;
  written_ = 0;
  countChanges_.assign(kKeyGroups, 0);
  Status status = work();
  if (status.ok()) status = CommitBatch();
  --depth_;
  pending_.clear();
  countChanges_.clear();
  if (status.ok()) {
    status = Exec("COMMIT").status();
    if (status.ok()) return MergeBatches();
  }
  // The failure stays what is reported.
  (void)Exec("ROLLBACK");
  return status;
}

Status PgCatalogue::Put(Track* track, const std::vector<Landmark>& landmarks,
                        const std::vector<uint8_t>& loudness) {
  return InTransaction([&] { return PutTrack(track, landmarks, loudness); });
}

Status PgCatalogue::PutTrack(Track* track, const std::vector<Landmark>& landmarks,
                             const std::vector<uint8_t>& loudness) {
  Track old;
  bool known = false;
  ZV_RETURN_IF_ERROR(ReadTrack("path = $1", track->path, &old, &known));
  if (known) ZV_RETURN_IF_ERROR(RemoveById(old.id));
  ZV_ASSIGN_OR_RETURN(PgResult id, Exec("SELECT nextval('track_ids')", std::vector<Param>{}));
  track->id = Int64(id.get(), 0, 0);
  std::vector<Hit> entries;
  entries.reserve(landmarks.size());
  for (const Landmark& l : landmarks) {
    if (l.hash >= (1u << kHashBits)) {
      return ProblemStatus(Problem::kOther, "a landmark's hash is out of range");
    }
    entries.push_back({l.hash, l.frame, track->id});
  }
  std::sort(entries.begin(), entries.end(), IndexOrder);
  entries.erase(std::unique(entries.begin(), entries.end(), SameEntry), entries.end());
  std::vector<uint32_t> groups;
  groups.reserve(entries.size());
  for (const Hit& h : entries) groups.push_back(h.hash >> kCountShift);
  for (uint32_t g : groups) ++countChanges_[g];
  track->landmarks = static_cast<int64_t>(entries.size());
  char duration[64];
  std::snprintf(duration, sizeof duration, "%.17g", track->duration);
  ZV_RETURN_IF_ERROR(
      Exec("INSERT INTO tracks (id, path, content_hash, title, artist, isrc, genres, duration, "
           "landmarks, groups, loudness) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11)",
           {{std::to_string(track->id)},
            {track->path},
            {track->contentHash},
            {track->title},
            {track->artist},
            {track->isrc},
            {PackTexts(track->genres), true},
            {duration},
            {std::to_string(track->landmarks)},
            {PackAscending(groups), true},
            {std::string(loudness.begin(), loudness.end()), true}})
          .status());
  pending_.insert(pending_.end(), entries.begin(), entries.end());
  return Status::Ok();
}

Status PgCatalogue::RemoveById(int64_t id) {
  ZV_ASSIGN_OR_RETURN(PgResult r, Exec("DELETE FROM tracks WHERE id = $1 RETURNING groups",
                                       {{std::to_string(id)}}));
  if (PQntuples(r.get()) == 0) return Status::Ok();
  std::vector<uint32_t> groups;
  UnpackAscending(Bytes(r.get(), 0, 0), &groups);
  for (uint32_t g : groups) --countChanges_[g];
  // Entries of this transaction's own are dropped here; the rest by merges.
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [id](const Hit& h) { return h.track == id; }),
                 pending_.end());
  return Exec("INSERT INTO dropped VALUES ($1) ON CONFLICT DO NOTHING", {{std::to_string(id)}})
      .status();
}

Status PgCatalogue::Remove(const std::string& path, bool* removed) {
  return InTransaction([&] {
    Track old;
    ZV_RETURN_IF_ERROR(ReadTrack("path = $1", path, &old, removed));
    return *removed ? RemoveById(old.id) : Status::Ok();
  });
}

Status PgCatalogue::AppendIndex(const std::vector<Hit>& entries) {
  return InTransaction([&] {
    for (const Hit& h : entries) ++countChanges_[h.hash >> kCountShift];
    pending_.insert(pending_.end(), entries.begin(), entries.end());
    return Status::Ok();
  });
}

int64_t PgCatalogue::RowKey(uint32_t first, int shift) const {
  if (schema_ == 1) return first >> kVersion1Shift;
  return (int64_t{first} << kShiftBits) | shift;
}

void PgCatalogue::RowOfKey(int64_t key, uint32_t* first, int* shift) const {
  if (schema_ == 1) {
    *first = static_cast<uint32_t>(key) << kVersion1Shift;
    *shift = kVersion1Shift;
    return;
  }
  *first = static_cast<uint32_t>(key >> kShiftBits);
  *shift = static_cast<int>(key & ((1 << kShiftBits) - 1));
}

Status PgCatalogue::WriteRecords(const std::vector<Hit>& entries, int64_t batch, int shift) {
  std::string copy("PGCOPY\n\377\r\n\0", 11);
  PutBe32(0, &copy);
  PutBe32(0, &copy);
  std::string packed;
  std::vector<uint32_t> hashes, ends;
  // An integer[] in binary form: dimensions, no nulls, int4's type, then
  // each element with its length.
  auto putArray = [&](const std::vector<uint32_t>& values) {
    PutBe32(static_cast<uint32_t>(20 + 8 * values.size()), &copy);
    PutBe32(1, &copy);
    PutBe32(0, &copy);
    PutBe32(23, &copy);
    PutBe32(static_cast<uint32_t>(values.size()), &copy);
    PutBe32(1, &copy);
    for (uint32_t v : values) {
      PutBe32(4, &copy);
      PutBe32(v, &copy);
    }
  };
  for (size_t at = 0; at < entries.size();) {
    const uint32_t first = entries[at].hash >> shift << shift;
    size_t end = at;
    while (end < entries.size() && entries[end].hash >> shift << shift == first) ++end;
    // One segment per hash, packed from that hash, so that a server can
    // regroup segments without reading them.
    packed.clear();
    hashes.clear();
    ends.clear();
    for (size_t h = at; h < end;) {
      size_t next = h;
      while (next < end && entries[next].hash == entries[h].hash) ++next;
      PackRow(&entries[h], &entries[0] + next, entries[h].hash, 0, &packed);
      hashes.push_back(entries[h].hash);
      ends.push_back(static_cast<uint32_t>(packed.size()));
      h = next;
    }
    PutBe16(5, &copy);
    PutBe32(4, &copy);
    PutBe32(static_cast<uint32_t>(RowKey(first, shift)), &copy);
    PutBe32(8, &copy);
    PutBe64(static_cast<uint64_t>(batch), &copy);
    PutBe32(static_cast<uint32_t>(packed.size()), &copy);
    copy += packed;
    putArray(hashes);
    putArray(ends);
    at = end;
  }
  PutBe16(-1, &copy);
  if (!sharded_) {
    return db_->CopyIn(
        "COPY index_records (bucket, batch, data, hashes, ends) FROM STDIN (FORMAT binary)", copy);
  }
  // COPY would send rows to foreign partitions one statement each; an
  // INSERT from a local copy sends them in batches (the servers'
  // batch_size).
  ZV_RETURN_IF_ERROR(Exec("CREATE TEMPORARY TABLE IF NOT EXISTS zv_rows (bucket integer NOT NULL, "
                          "batch bigint NOT NULL, data bytea NOT NULL, hashes integer[], "
                          "ends integer[]) ON COMMIT DELETE ROWS")
                         .status());
  ZV_RETURN_IF_ERROR(db_->CopyIn(
      "COPY zv_rows (bucket, batch, data, hashes, ends) FROM STDIN (FORMAT binary)", copy));
  return Exec(
             "INSERT INTO index_records (bucket, batch, data, hashes, ends) "
             "SELECT bucket, batch, data, hashes, ends FROM zv_rows; TRUNCATE zv_rows")
      .status();
}

Status PgCatalogue::CommitBatch() {
  const bool counted =
      std::any_of(countChanges_.begin(), countChanges_.end(), [](int64_t c) { return c != 0; });
  if (pending_.empty() && !counted) return Status::Ok();
  ZV_ASSIGN_OR_RETURN(PgResult id, Exec("SELECT nextval('batch_ids')", std::vector<Param>{}));
  const int64_t batch = Int64(id.get(), 0, 0);
  std::sort(pending_.begin(), pending_.end(), IndexOrder);
  pending_.erase(std::unique(pending_.begin(), pending_.end(), SameEntry), pending_.end());
  if (!pending_.empty()) {
    const int shift = RowShift(pending_.size());
    ZV_RETURN_IF_ERROR(WriteRecords(pending_, batch, shift));
    written_ += static_cast<int64_t>(pending_.size());
    ZV_RETURN_IF_ERROR(Exec("INSERT INTO batches (batch, level, entries, shift, layout, tracks) "
                            "VALUES ($1, $2, $3, $4, 3, $5)",
                            {{std::to_string(batch)},
                             {std::to_string(LevelOf(static_cast<int64_t>(pending_.size())))},
                             {std::to_string(pending_.size())},
                             {std::to_string(shift)},
                             {IntArray(TracksOf(pending_))}})
                           .status());
  }
  if (!counted) return Status::Ok();
  return Exec("INSERT INTO count_changes VALUES ($1, $2)",
              {{std::to_string(batch)}, {PackCounts(countChanges_), true}})
      .status();
}

Status PgCatalogue::MergeBatches() {
  ZV_ASSIGN_OR_RETURN(PgResult locked,
                      Exec(std::string("SELECT pg_try_advisory_lock(") + kMergeLock + ")",
                           std::vector<Param>{}, false));
  Status status = Status::Ok();
  // Another writer may be merging: this one leaves it to that one.
  while (std::strcmp(PQgetvalue(locked.get(), 0, 0), "t") == 0 && status.ok()) {
    StatusOr<PgResult> due =
        Exec("SELECT level, array_agg(batch ORDER BY batch)::text FROM batches WHERE entries < " +
                 std::to_string(kTopEntries) + " GROUP BY level HAVING count(*) >= " +
                 std::to_string(kFanIn) + " ORDER BY level LIMIT 1",
             std::vector<Param>{}, false);
    if (!due.ok()) {
      status = due.status();
    } else if (PQntuples(due->get()) == 0) {
      break;
    } else {
      status = MergeLevel(PQgetvalue(due->get(), 0, 1), std::atoi(PQgetvalue(due->get(), 0, 0)));
    }
  }
  if (std::strcmp(PQgetvalue(locked.get(), 0, 0), "t") == 0) {
    (void)Exec(std::string("SELECT pg_advisory_unlock(") + kMergeLock + ")");
  }
  // Each write deletes a slice of the garbage in proportion to what it
  // wrote (merges included), so no writer pays for all of it and the
  // garbage never outgrows the rows written.
  if (status.ok() && sharded_)
    status = DropGarbage(kGarbageRowsPerWrite + written_ / kEntriesPerGarbageRow);
  return status;
}

Status PgCatalogue::DropGarbage(int64_t rows) {
  ZV_ASSIGN_OR_RETURN(PgResult locked,
                      Exec(std::string("SELECT pg_try_advisory_lock(") + kGarbageLock + ")",
                           std::vector<Param>{}, false));
  if (std::strcmp(PQgetvalue(locked.get(), 0, 0), "t") != 0) return Status::Ok();
  auto drop = [&]() -> Status {
    // Batches merged away that no open snapshot can still list: every
    // snapshot taken before the merge was listed has an xmin at or before
    // the listing's transaction (a shard's snapshot of a search comes after
    // the coordinator's, which is the one that names the batches).
    ZV_ASSIGN_OR_RETURN(PgResult due, Exec(kDueGarbageSql, std::vector<Param>{}, false));
    const std::string list = PQgetvalue(due.get(), 0, 0);
    if (list == "{}") return Status::Ok();
    bool done = true;
    for (const Shard& shard : shards_) {
      ZV_ASSIGN_OR_RETURN(
          PgResult deleted,
          Exec("SELECT dblink_exec($1, $2)",
               {{shard.server},
                {"DELETE FROM " + shard.table + " WHERE ctid = ANY(ARRAY(SELECT ctid FROM " +
                 shard.table + " WHERE batch = ANY('" + list + "'::bigint[]) LIMIT " +
                 std::to_string(rows) + "))"}},
               false));
      // "DELETE n": fewer than asked for, and this shard holds none of them
      // any more.
      const char* tag = PQgetvalue(deleted.get(), 0, 0);
      const char* count = std::strchr(tag, ' ');
      if (!count || std::atoll(count + 1) >= rows) done = false;
    }
    if (!done) return Status::Ok();
    return Exec("DELETE FROM zv_garbage WHERE batch = ANY($1::bigint[])", {{list}}).status();
  };
  Status status = drop();
  (void)Exec(std::string("SELECT pg_advisory_unlock(") + kGarbageLock + ")");
  return status;
}

Status PgCatalogue::MergeLevel(const std::string& list, int level) {
  // A transaction left open by a failure is rolled back (the failure stays
  // what is reported).
  auto rolledBack = [&](Status failed) {
    (void)Exec("ROLLBACK");
    return failed;
  };
  // The merged batch's number and size; whether a source's rows lack their
  // directory, or its tracks are not known; the tracks the sources hold;
  // and the removed tracks whose entries they may hold.
  ZV_ASSIGN_OR_RETURN(
      PgResult sources,
      Exec("SELECT nextval('batch_ids'), coalesce(sum(entries), 0)::bigint, bool_or(layout <> 3), "
           "bool_or(tracks IS NULL), (SELECT coalesce(array_agg(DISTINCT t ORDER BY t), "
           "'{}')::text FROM batches, unnest(tracks) t WHERE batch = ANY($1::bigint[])), "
           "(SELECT coalesce(array_agg(d.track ORDER BY d.track), '{}')::text FROM dropped d "
           "WHERE EXISTS (SELECT 1 FROM batches b WHERE b.batch = ANY($1::bigint[]) AND "
           "(b.tracks IS NULL OR d.track = ANY(b.tracks)))) "
           "FROM batches WHERE batch = ANY($1::bigint[])",
           {{list}}, false));
  pg_result* r = sources.get();
  const int64_t merged = std::atoll(PQgetvalue(r, 0, 0)), entries = std::atoll(PQgetvalue(r, 0, 1));
  const bool withoutDirectory = std::strcmp(PQgetvalue(r, 0, 2), "t") == 0;
  std::string tracks = std::strcmp(PQgetvalue(r, 0, 3), "t") == 0 ? "" : PQgetvalue(r, 0, 4);
  std::vector<int64_t> drop;
  if (!ParseIntArray(PQgetvalue(r, 0, 5), &drop)) {
    return ProblemStatus(Problem::kNotCatalogue,
                         "the catalogue " + name() + " is damaged (a removed track can't be read)");
  }
  const bool throughClient = withoutDirectory || !drop.empty();
  const int shift = RowShift(static_cast<uint64_t>(entries));
  const int mergedLevel = std::max(level + 1, LevelOf(entries));
  if (shards_.empty()) {
    // One server: the merge and its bookkeeping in one transaction; the
    // sources' rows go with it (a snapshot that lists them still reads
    // them).
    Status done = Exec("BEGIN").status();
    if (done.ok() && throughClient) {
      done = MergeThroughClient(list, merged, shift, entries, drop, &tracks);
    } else if (done.ok()) {
      done = Exec(std::string(kMergeMemory) + "; " + MergeSql("index_records", list, merged, shift))
                 .status();
      written_ += entries;
    }
    if (done.ok()) {
      done = Exec("DELETE FROM index_records WHERE batch = ANY('" + list + "'::bigint[])").status();
    }
    if (done.ok()) done = RecordMerge(list, merged, mergedLevel, entries, shift, tracks, drop);
    if (done.ok()) done = Exec("COMMIT").status();
    return done.ok() ? done : rolledBack(done);
  }
  // Shards: the merged batch counts once the coordinator lists it, and its
  // sources' rows go later (DropGarbage). Readers read only rows of
  // batches listed in their snapshot, so they see the sources' rows or the
  // merged ones, never both or neither. Should the writer stop half way,
  // the merged batch's rows are garbage an hour on.
  ZV_RETURN_IF_ERROR(Exec("INSERT INTO zv_garbage VALUES ($1, now() + interval '1 hour')",
                          {{std::to_string(merged)}})
                         .status());
  if (!throughClient) {
    // Each shard merges its own rows (the coordinator reaches it through
    // dblink with the shard's foreign server), in its own transaction.
    for (const Shard& shard : shards_) {
      ZV_RETURN_IF_ERROR(Exec("SELECT dblink_exec($1, $2)",
                              {{shard.server},
                               {std::string("BEGIN; ") + kMergeMemory + "; " +
                                MergeSql(shard.table, list, merged, shift) + "; COMMIT"}},
                              false)
                             .status());
    }
    written_ += entries;
  }
  Status done = Exec("BEGIN").status();
  // Through the client, the merged rows reach the shards in this
  // transaction, through the foreign partitions.
  if (done.ok() && throughClient) {
    done = MergeThroughClient(list, merged, shift, entries, drop, &tracks);
  }
  if (done.ok()) done = RecordMerge(list, merged, mergedLevel, entries, shift, tracks, drop);
  if (done.ok()) {
    done = Exec("DELETE FROM zv_garbage WHERE batch = $1", {{std::to_string(merged)}}).status();
  }
  if (done.ok()) {
    done = Exec(
               "INSERT INTO zv_garbage SELECT unnest($1::bigint[]), now(), "
               "(txid_current() % 4294967296)::text::xid",
               {{list}})
               .status();
  }
  if (done.ok()) done = Exec("COMMIT").status();
  return done.ok() ? done : rolledBack(done);
}

Status PgCatalogue::MergeThroughClient(const std::string& list, int64_t merged, int shift,
                                       int64_t entries, const std::vector<int64_t>& drop,
                                       std::string* tracks) {
  // Slices of whole widest rows, of about kMergeSliceEntries entries.
  constexpr int64_t kSpans = kHashSpace / kMaxRowSpan;
  const int64_t slices = std::clamp<int64_t>(entries / kMergeSliceEntries + 1, 1, kSpans);
  std::vector<Hit> hits;
  std::vector<int64_t> held;
  for (int64_t k = 0; k < slices; ++k) {
    const auto lo = static_cast<uint32_t>(kSpans * k / slices * kMaxRowSpan),
               hi = static_cast<uint32_t>(kSpans * (k + 1) / slices * kMaxRowSpan);
    ZV_ASSIGN_OR_RETURN(
        PgResult r,
        Exec("SELECT bucket, data, hashes, ends FROM index_records "
             "WHERE batch = ANY($1::bigint[]) AND bucket >= $2 "
             "AND bucket < $3",
             {{list}, {std::to_string(RowKey(lo, 0))}, {std::to_string(RowKey(hi, 0))}}));
    hits.clear();
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      uint32_t first;
      int rowShift;
      RowOfKey(Int32(r.get(), i, 0), &first, &rowShift);
      const auto* data = reinterpret_cast<const uint8_t*>(PQgetvalue(r.get(), i, 1));
      const size_t size = static_cast<size_t>(PQgetlength(r.get(), i, 1));
      const bool read = PQgetisnull(r.get(), i, 2)
                            ? UnpackRow(data, size, first, 0, &hits)
                            : UnpackSegments(data, size, PQgetvalue(r.get(), i, 2),
                                             PQgetlength(r.get(), i, 2), PQgetvalue(r.get(), i, 3),
                                             PQgetlength(r.get(), i, 3), 0, kHashSpace - 1, &hits);
      if (!read) {
        return ProblemStatus(
            Problem::kNotCatalogue,
            "the catalogue " + name() + " is damaged (an index record can't be read)");
      }
    }
    hits.erase(std::remove_if(hits.begin(), hits.end(),
                              [&](const Hit& h) {
                                return std::binary_search(drop.begin(), drop.end(), h.track);
                              }),
               hits.end());
    std::sort(hits.begin(), hits.end(), IndexOrder);
    hits.erase(std::unique(hits.begin(), hits.end(), SameEntry), hits.end());
    if (hits.empty()) continue;
    ZV_RETURN_IF_ERROR(WriteRecords(hits, merged, shift));
    written_ += static_cast<int64_t>(hits.size());
    const std::vector<int64_t> sliceTracks = TracksOf(hits);
    held.insert(held.end(), sliceTracks.begin(), sliceTracks.end());
    std::sort(held.begin(), held.end());
    held.erase(std::unique(held.begin(), held.end()), held.end());
  }
  *tracks = IntArray(held);
  return Status::Ok();
}

Status PgCatalogue::RecordMerge(const std::string& list, int64_t merged, int level, int64_t entries,
                                int shift, const std::string& tracks,
                                const std::vector<int64_t>& drop) {
  ZV_RETURN_IF_ERROR(
      Exec("DELETE FROM batches WHERE batch = ANY($1::bigint[])", {{list}}).status());
  std::vector<Param> values = {{std::to_string(merged)},
                               {std::to_string(level)},
                               {std::to_string(entries)},
                               {std::to_string(shift)}};
  if (!tracks.empty()) values.push_back({tracks});
  ZV_RETURN_IF_ERROR(Exec(std::string("INSERT INTO batches (batch, level, entries, shift, layout, "
                                      "tracks) VALUES ($1, $2, $3, $4, 3, ") +
                              (tracks.empty() ? "NULL" : "$5") + ")",
                          values)
                         .status());
  // The removed tracks left out whose entries no batch may hold any more.
  if (!drop.empty()) {
    ZV_RETURN_IF_ERROR(Exec("DELETE FROM dropped d WHERE d.track = ANY($1::bigint[]) AND NOT "
                            "EXISTS (SELECT 1 FROM batches b WHERE b.tracks IS NULL OR "
                            "d.track = ANY(b.tracks))",
                            {{IntArray(drop)}})
                           .status());
  }
  // The count changes folded into one row: exactly those read, so that a
  // writer's committing meanwhile is kept.
  ZV_ASSIGN_OR_RETURN(PgResult counts,
                      Exec("SELECT batch, data FROM count_changes", std::vector<Param>{}));
  std::vector<int64_t> sums(kKeyGroups, 0), folded;
  for (int i = 0; i < PQntuples(counts.get()); ++i) {
    folded.push_back(Int64(counts.get(), i, 0));
    if (!AddCounts(Bytes(counts.get(), i, 1), &sums)) {
      return ProblemStatus(
          Problem::kNotCatalogue,
          "the catalogue " + name() + " is damaged (its key counts can't be read)");
    }
  }
  ZV_RETURN_IF_ERROR(
      Exec("DELETE FROM count_changes WHERE batch = ANY($1::bigint[])", {{IntArray(folded)}})
          .status());
  return Exec("INSERT INTO count_changes VALUES ($1, $2)",
              {{std::to_string(merged)}, {PackCounts(sums), true}})
      .status();
}

Status PgCatalogue::ReadSnapshotState() {
  ZV_ASSIGN_OR_RETURN(PgResult r,
                      Exec(schema_ == 1 ? "SELECT 0, track FROM dropped UNION ALL SELECT 1, " +
                                              std::to_string(kVersion1Shift) + "::bigint"
                                        : "SELECT 0, track FROM dropped UNION ALL "
                                          "SELECT DISTINCT 1, shift::bigint FROM batches "
                                          "UNION ALL SELECT 2, batch FROM batches",
                           std::vector<Param>{}));
  dropped_.clear();
  shifts_.clear();
  batches_.clear();
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    const int64_t value = Int64(r.get(), i, 1);
    const int32_t kind = Int32(r.get(), i, 0);
    if (kind == 0) {
      dropped_.push_back(value);
    } else if (kind == 2) {
      batches_.push_back(value);
    } else if (value >= 0 && value <= kMaxRowShift) {
      shifts_.push_back(static_cast<int>(value));
    } else {
      return ProblemStatus(
          Problem::kNotCatalogue,
          "the catalogue " + name() + " is damaged (a batch's shift is out of range)");
    }
  }
  std::sort(dropped_.begin(), dropped_.end());
  std::sort(batches_.begin(), batches_.end());
  return Status::Ok();
}

Status PgCatalogue::InSnapshot(const std::function<Status()>& work) {
  if (depth_ > 0) return work();
  // A search's statements share kSearchTimeout: the time spent waiting for
  // the server, not this process's own work between them (which eight
  // searches at once on two cores make several times longer).
  searching_ = mode_ == Mode::kRead;
  waitLeft_ = kSearchTimeout;
  Status status = Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY").status();
  if (status.ok()) status = ReadSnapshotState();
  if (status.ok()) {
    ++depth_;
    status = work();
    --depth_;
    Status ended = Exec(status.ok() ? "COMMIT" : "ROLLBACK").status();
    if (status.ok()) status = ended;
  }
  searching_ = false;
  return status;
}

Status PgCatalogue::LookupRanges(const std::vector<HashRange>& ranges, std::vector<Hit>* hits,
                                 std::vector<size_t>* ends) {
  return InSnapshot([&] { return ReadRanges(ranges, hits, ends); });
}

Status PgCatalogue::ReadRanges(const std::vector<HashRange>& ranges, std::vector<Hit>* hits,
                               std::vector<size_t>* ends) {
  // The rows that may hold each range's entries: at each shift in use, the
  // keys of the rows it touches; a wide range as one span of keys.
  std::vector<int64_t> keys;
  std::vector<std::pair<int64_t, int64_t>> spans;
  for (const HashRange& range : ranges) {
    const uint32_t lo = range.lo, hi = std::min(range.hi, kHashSpace - 1);
    if (lo > hi) continue;
    size_t named = 0;
    for (int shift : shifts_) named += ((hi >> shift) - (lo >> shift)) + 1;
    if (named > kMaxKeysPerRange) {
      spans.emplace_back(RowKey(lo & ~(kMaxRowSpan - 1), 0), RowKey(hi, (1 << kShiftBits) - 1));
      continue;
    }
    for (int shift : shifts_) {
      for (uint32_t row = lo >> shift; row <= hi >> shift; ++row) {
        keys.push_back(RowKey(row << shift, shift));
      }
    }
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<int64_t, int64_t>> merged;
  for (const auto& span : spans) {
    if (!merged.empty() && span.first <= merged.back().second + 1) {
      merged.back().second = std::max(merged.back().second, span.second);
    } else {
      merged.push_back(span);
    }
  }
  if (merged.size() > kMaxSpans) merged = JoinClosestSpans(std::move(merged), kMaxSpans);
  PgResult r;
  if (!keys.empty() || !merged.empty()) {
    std::string sql = schema_ >= 3 ? "SELECT bucket, data, batch, hashes, ends FROM index_records "
                                     "WHERE bucket = ANY($1::integer[])"
                                   : "SELECT bucket, data FROM index_records "
                                     "WHERE bucket = ANY($1::integer[])";
    std::vector<Param> params = {{IntArray(keys)}};
    for (const auto& [from, to] : merged) {
      const size_t at = params.size() + 1;
      sql += " OR bucket BETWEEN $" + std::to_string(at) + " AND $" + std::to_string(at + 1);
      params.push_back({std::to_string(from)});
      params.push_back({std::to_string(to)});
    }
    ZV_ASSIGN_OR_RETURN(r, Exec(sql, params));
  }
  // The rows read, by shift and then first hash: at shift s, the rows that
  // hold entries of [lo, hi] are exactly those whose first hash lies in
  // [lo rounded down to 2^s, hi], so a range visits no row it doesn't need
  // however many other ranges' rows the statement read.
  struct Row {
    uint32_t first;
    int index;
  };
  std::vector<std::vector<Row>> rows(size_t{1} << kShiftBits);
  for (int i = 0; r && i < PQntuples(r.get()); ++i) {
    // Rows of batches this snapshot doesn't list: a shard's share of a
    // batch or merge still being written, or of one merged away.
    if (schema_ >= 3 &&
        !std::binary_search(batches_.begin(), batches_.end(), Int64(r.get(), i, 2))) {
      continue;
    }
    uint32_t first;
    int shift;
    RowOfKey(Int32(r.get(), i, 0), &first, &shift);
    rows[static_cast<size_t>(shift)].push_back({first, i});
  }
  for (auto& one : rows) {
    std::sort(one.begin(), one.end(), [](const Row& a, const Row& b) {
      return a.first != b.first ? a.first < b.first : a.index < b.index;
    });
  }
  for (const HashRange& range : ranges) {
    for (size_t shift = 0; range.lo <= range.hi && shift < rows.size(); ++shift) {
      const std::vector<Row>& one = rows[shift];
      const uint32_t from = (range.lo >> shift) << shift;
      for (auto at = std::lower_bound(one.begin(), one.end(), from,
                                      [](const Row&row, uint32_t h) { return row.first < h; });
           at != one.end() && at->first <= range.hi; ++at) {
        const size_t before = hits->size();
        const auto* data = reinterpret_cast<const uint8_t*>(PQgetvalue(r.get(), at->index, 1));
        const size_t size = static_cast<size_t>(PQgetlength(r.get(), at->index, 1));
        const bool read =
            schema_ >= 3 && !PQgetisnull(r.get(), at->index, 3)
                ? UnpackSegments(data, size, PQgetvalue(r.get(), at->index, 3),
                                 PQgetlength(r.get(), at->index, 3),
                                 PQgetvalue(r.get(), at->index, 4),
                                 PQgetlength(r.get(), at->index, 4), range.lo, range.hi, hits)
                : UnpackRow(data, size, at->first, 0, range.lo, range.hi, hits);
        if (!read) {
          return ProblemStatus(
              Problem::kNotCatalogue,
              "the catalogue " + name() + " is damaged (an index record can't be read)");
        }
        if (!dropped_.empty()) {
          hits->erase(
              std::remove_if(hits->begin() + static_cast<std::ptrdiff_t>(before), hits->end(),
                             [&](const Hit& h) {
                               return std::binary_search(dropped_.begin(), dropped_.end(), h.track);
                             }),
              hits->end());
        }
      }
    }
    ends->push_back(hits->size());
  }
  return Status::Ok();
}

Status PgCatalogue::KeyCounts(std::vector<uint32_t>* counts, bool* available) {
  if (!haveKeyCounts_) {
    ZV_ASSIGN_OR_RETURN(PgResult r, Exec("SELECT data FROM count_changes", std::vector<Param>{}));
    std::vector<int64_t> sums(kKeyGroups, 0);
    for (int i = 0; i < PQntuples(r.get()); ++i) {
      if (!AddCounts(Bytes(r.get(), i, 0), &sums)) {
        return ProblemStatus(
            Problem::kNotCatalogue,
            "the catalogue " + name() + " is damaged (its key counts can't be read)");
      }
    }
    keyCounts_.resize(kKeyGroups);
    for (uint32_t g = 0; g < kKeyGroups; ++g) {
      keyCounts_[g] = static_cast<uint32_t>(std::clamp<int64_t>(sums[g], 0, UINT32_MAX));
    }
    haveKeyCounts_ = true;
  }
  *counts = keyCounts_;
  *available = true;
  return Status::Ok();
}

Status PgCatalogue::Loudness(int64_t id, std::vector<uint8_t>* envelope) {
  ZV_ASSIGN_OR_RETURN(PgResult r,
                      Exec("SELECT loudness FROM tracks WHERE id = $1", {{std::to_string(id)}}));
  envelope->clear();
  if (PQntuples(r.get()) > 0) {
    const auto* p = reinterpret_cast<const uint8_t*>(PQgetvalue(r.get(), 0, 0));
    envelope->assign(p, p + PQgetlength(r.get(), 0, 0));
  }
  return Status::Ok();
}

}  // namespace zv::catalogue
