// The store on PostgreSQL: its schema and upgrade, the sharded layout, the
// batches written by COPY and the lookups. The rows' format is pg_rows.h's,
// the merges pg_merges.h's.
#include "catalogue/postgres/pg_catalogue.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "catalogue/index_rows.h"
#include "catalogue/postgres/key_spans.h"
#include "catalogue/postgres/pg_merges.h"
#include "catalogue/postgres/pg_rows.h"
#include "catalogue/varint.h"

namespace zv::catalogue {
namespace {

// Schema 1's rows: every batch's keyed by hash >> kVersion1Shift.
constexpr int kVersion1Shift = 6;
// A lookup range that would name more rows than this is read as a span of
// keys instead.
constexpr size_t kMaxKeysPerRange = 256;
// At most this many spans of keys go in one statement (each is two of its
// parameters); beyond that, the spans closest together are read as one,
// rows between them included (and then left out by their hashes).
constexpr size_t kMaxSpans = 512;

// Serialises making the schema among writers.
constexpr const char* kSchemaLock = "7270101";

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
                             "EXECUTE $s$" + kTables + PgMerges::kSchemaSql + kPartTable +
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
  if (mode == Mode::kUpdate) {
    if (v < kPgSchemaVersion) ZV_RETURN_IF_ERROR(catalogue->Upgrade());
    catalogue->merges_ = std::make_unique<PgMerges>(c, catalogue->shards_, c->name());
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
                    kTables + PgMerges::kSchemaSql;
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
  if (from <= 3) {
    ZV_RETURN_IF_ERROR(Exec("ALTER TABLE batches ADD COLUMN tracks bigint[]; "
                            "ALTER TABLE zv_garbage ADD COLUMN listed_by xid")
                           .status());
  }
  // Schema 4 to 5: merges are carried out over several writes, listed in
  // zv_merges meanwhile, and their sources' rows deleted in slices. A schema-4 writer still running
  // may merge whole levels at once, sources of a merge in progress among them: that merge is then
  // dropped when it ends (PgMerges), nothing is read twice.
  ZV_RETURN_IF_ERROR(Exec(std::string(PgMerges::kSchemaSql) + "UPDATE zv_schema SET version = " +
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

StatusOr<PgResult> PgCatalogue::Exec(const std::string& sql, const std::vector<PgParam>& params,
                                     bool binaryResult) {
  return Timed([&] { return ExecParams(db_.get(), sql, params, binaryResult); });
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
                                       std::vector<PgParam>{}));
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
                       std::vector<PgParam>{}));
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
    if (status.ok()) {
      // The merges' share is not part of the write, which has committed: a
      // failure there (a shard out of reach) leaves them as their last
      // slice left them, for the next write to take up.
      if (merges_) (void)merges_->AfterWrite(written_);
      return Status::Ok();
    }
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
  ZV_ASSIGN_OR_RETURN(PgResult id, Exec("SELECT nextval('track_ids')", std::vector<PgParam>{}));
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

Status PgCatalogue::CommitBatch() {
  const bool counted =
      std::any_of(countChanges_.begin(), countChanges_.end(), [](int64_t c) { return c != 0; });
  if (pending_.empty() && !counted) return Status::Ok();
  ZV_ASSIGN_OR_RETURN(PgResult id, Exec("SELECT nextval('batch_ids')", std::vector<PgParam>{}));
  const int64_t batch = Int64(id.get(), 0, 0);
  std::sort(pending_.begin(), pending_.end(), IndexOrder);
  pending_.erase(std::unique(pending_.begin(), pending_.end(), SameEntry), pending_.end());
  if (!pending_.empty()) {
    const int shift = RowShift(pending_.size());
    ZV_RETURN_IF_ERROR(WriteRows(db_.get(), sharded_, pending_, batch, shift));
    written_ += static_cast<int64_t>(pending_.size());
    ZV_RETURN_IF_ERROR(
        Exec("INSERT INTO batches (batch, level, entries, shift, layout, tracks) "
             "VALUES ($1, $2, $3, $4, 3, $5)",
             {{std::to_string(batch)},
              {std::to_string(PgMerges::LevelOf(static_cast<int64_t>(pending_.size())))},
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

Status PgCatalogue::ReadSnapshotState() {
  ZV_ASSIGN_OR_RETURN(PgResult r,
                      Exec(schema_ == 1 ? "SELECT 0, track FROM dropped UNION ALL SELECT 1, " +
                                              std::to_string(kVersion1Shift) + "::bigint"
                                        : "SELECT 0, track FROM dropped UNION ALL "
                                          "SELECT DISTINCT 1, shift::bigint FROM batches "
                                          "UNION ALL SELECT 2, batch FROM batches",
                           std::vector<PgParam>{}));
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
    std::vector<PgParam> params = {{IntArray(keys)}};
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
    ZV_ASSIGN_OR_RETURN(PgResult r, Exec("SELECT data FROM count_changes", std::vector<PgParam>{}));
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
