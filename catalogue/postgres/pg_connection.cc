/*
 * Runs SQL on a PostgreSQL server through libpq's asynchronous calls, bounding waits on the socket
 * by a deadline and turning failures into Problem kinds. Connect makes libpq available, parses the
 * string and polls until the login is settled. After that both forms of Exec send a statement and
 * let Wait gather the answer, while CopyIn calls Wait before and after its data. Server errors go
 * through Translate, which picks the kind from the SQLSTATE and masks the password with Scrub. The
 * statements share one libpq handle and one deadline, so an answer must be read to its end before
 * the next statement is sent.
 */
#include "catalogue/postgres/pg_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "catalogue/open.h"
#include "catalogue/postgres/pq_library.h"

namespace zv::catalogue {
namespace {

// Settings shown in a catalogue's name, in this order; anything else
// (TLS files, options) is left out of messages but still used.
constexpr const char* kShown[] = {"service", "host", "hostaddr", "port", "dbname", "user"};

// PQconninfoParse and PQconndefaults return an array that belongs to the caller; one
// PQconninfoFree releases it with its strings.
struct ConnInfoDeleter {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using ConnInfo = std::unique_ptr<PQconninfoOption, ConnInfoDeleter>;

// Null when the string can't be parsed, so callers test it before walking the array. The array
// holds just what the string sets, without defaults, and ends at an entry whose keyword is null.
ConnInfo Parse(const std::string& conninfo) {
  char* message = nullptr;
  ConnInfo options(PQconninfoParse(conninfo.c_str(), &message));
  PQfreemem(message);  // it may quote the string: never shown
  return options;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The kind of a failed connection, from libpq's message (a connection
// failure has no SQLSTATE on the client side).
Problem ConnectProblem(const std::string& message) {
  // Tested before the missing database, because a role that does not exist also says "does not
  // exist" but is a login problem.
  if (Contains(message, "password authentication failed") ||
      Contains(message, "no password supplied") ||
      Contains(message, "authentication failed for user") || Contains(message, "pg_hba.conf") ||
      Contains(message, "role \"") || Contains(message, "SCRAM")) {
    return Problem::kAuthRefused;
  }
  // Both parts are needed: 'database "music" does not exist' is kMissing, while 'database "music"
  // is not currently accepting connections' falls through to kUnreachable.
  if (Contains(message, "database \"") && Contains(message, "does not exist")) {
    return Problem::kMissing;
  }
  return Problem::kUnreachable;
}

// libpq's message without its trailing line break and "FATAL:  " prefix.
std::string Tidy(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // The prefix is erased wherever it stands, since libpq puts its own words first: "connection to
  // server ... failed: FATAL:  no password supplied" has it in the middle.
  for (const char* prefix : {"FATAL:  ", "ERROR:  "}) {
    for (size_t at; (at = text.find(prefix)) != std::string::npos;) {
      text.erase(at, std::strlen(prefix));
    }
  }
  // Messages with a detail or hint span several lines; joined, they fit inside one error sentence.
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

void PgResultDeleter::operator()(pg_result* result) const { PQclear(result); }

// Tells a server from a file path by the first word. "host=db dbname=music" gives the keyword
// "host", which libpq knows, so it is a server; "/srv/music" has no leading word and "notes=old"
// has an unknown one, so neither is. A URI is recognised by its scheme alone, without libpq.
bool IsConnectionString(const std::string& place) {
  if (place.rfind("postgresql://", 0) == 0 || place.rfind("postgres://", 0) == 0) return true;
  size_t at = 0;
  while (at < place.size() && std::isspace(static_cast<unsigned char>(place[at]))) ++at;
  size_t end = at;
  while (end < place.size() &&
         (std::isalnum(static_cast<unsigned char>(place[end])) || place[end] == '_')) {
    ++end;
  }
  if (end == at) return false;
  // Spaces around the equals sign are legal in a connection string, so "port = 5433" counts as
  // well.
  size_t eq = end;
  while (eq < place.size() && std::isspace(static_cast<unsigned char>(place[eq]))) ++eq;
  if (eq >= place.size() || place[eq] != '=') return false;
  const std::string keyword = place.substr(at, end - at);
  // Without libpq the keywords can't be told: the place is taken for a
  // server's, whose connection then says why it can't be made.
  if (!LoadLibpq().ok()) return true;
  ConnInfo defaults(PQconndefaults());
  // The null test covers PQconndefaults running out of memory; the place is then not taken for a
  // server's.
  for (const PQconninfoOption* o = defaults.get(); o && o->keyword; ++o) {
    if (keyword == o->keyword) return true;
  }
  return false;
}

std::string RedactedConnInfo(const std::string& conninfo) {
  ConnInfo options = Parse(conninfo);
  if (!options) return "(a connection string that can't be read)";
  std::string text;
  // The outer loop runs over kShown, so the order is fixed whatever the string's own: "password=x
  // port=5433 host=db" becomes "host=db port=5433". A setting missing from kShown, such as the
  // password, can't get into the name.
  for (const char* key : kShown) {
    for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
      if (std::strcmp(o->keyword, key) != 0 || !o->val || !*o->val) continue;
      if (!text.empty()) text += ' ';
      text += key;
      text += '=';
      text += o->val;
    }
  }
  return text.empty() ? "(the server's defaults)" : text;
}

StatusOr<std::unique_ptr<PgConnection>> PgConnection::Connect(const std::string& conninfo) {
  if (Status loaded = LoadLibpq(); !loaded.ok()) {
    return ProblemStatus(Problem::kOther, "can't use a catalogue on a server: " + loaded.message());
  }
  // Parsed here only to reject a malformed string early and to find the password; libpq gets the
  // original string below.
  ConnInfo options = Parse(conninfo);
  if (!options) {
    return ProblemStatus(Problem::kOther,
                         "the catalogue's connection string can't be read (check ZV_CATALOGUE)");
  }
  std::string password, name = RedactedConnInfo(conninfo);
  for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
    // Kept so that Scrub can mask it in later messages. It stays empty when the string itself
    // gives no password, and Scrub then returns its text unchanged.
    if (std::strcmp(o->keyword, "password") == 0 && o->val) password = o->val;
  }
  // Our connect timeout first, so that one in the string wins for each
  // host; the whole attempt is bounded by kConnectTimeout all the same.
  const std::string timeout = std::to_string(kConnectTimeout.count());
  const char* keys[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "zv", conninfo.c_str(), nullptr};
  // The final 1 lets libpq expand dbname when it holds a whole connection string, so URIs and
  // keyword=value strings both work. Settings found there override the entries placed before it.
  pg_conn* raw = PQconnectStartParams(keys, values, 1);
  if (!raw) return ProblemStatus(Problem::kOther, "out of memory");
  // The server's notices and warnings are not the tools' to print: their
  // standard error belongs to the protocol.
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  // From here the object owns raw, and each early return below closes it through the destructor.
  std::unique_ptr<PgConnection> connection(new PgConnection(raw, name, password));
  connection->SetDeadline(Clock::now() + kConnectTimeout);
  // libpq requires the first wait to be for writing, as if PQconnectPoll had just asked for it.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (PQstatus(raw) != CONNECTION_BAD && state != PGRES_POLLING_OK &&
         state != PGRES_POLLING_FAILED) {
    if (!connection->WaitSocket(state == PGRES_POLLING_READING ? POLLIN : POLLOUT).ok()) {
      return ProblemStatus(Problem::kUnreachable, "can't reach the catalogue server " + name +
                                                      ": no answer in " + timeout + " s");
    }
    state = PQconnectPoll(raw);
  }
  if (PQstatus(raw) != CONNECTION_OK) {
    const std::string message = connection->Scrub(Tidy(PQerrorMessage(raw)));
    const Problem problem = ConnectProblem(message);
    switch (problem) {
      case Problem::kAuthRefused:
        return ProblemStatus(problem,
                             "the catalogue server " + name + " refused the login: " + message);
      case Problem::kMissing:
        return ProblemStatus(problem, "there is no catalogue database at " + name + ": " + message +
                                          "; make one with: zv-catalog add MUSIC-FOLDER");
      default:
        return ProblemStatus(problem, "can't reach the catalogue server " + name + ": " + message);
    }
  }
  // The connect limit must not leak into later statements: without this, they would time out once
  // it had passed. Waits are unlimited until SetDeadline is called again.
  connection->SetDeadline(Clock::time_point::max());
  return connection;
}

// libpq wants PQfinish after a failed attempt too, not just after a working connection.
PgConnection::~PgConnection() { PQfinish(conn_); }

std::string PgConnection::Scrub(const std::string& text) const {
  if (password_.empty()) return text;
  std::string out = text;
  for (size_t at; (at = out.find(password_)) != std::string::npos;) {
    out.replace(at, password_.size(), "***");
  }
  return out;
}

// Ok means that poll reported something, which may be an error or a hang-up; the libpq call that
// follows finds out which.
Status PgConnection::WaitSocket(short events) {
  // Asked for on each call, because libpq may change sockets while connecting, for instance when
  // it tries the next host.
  const int fd = PQsocket(conn_);
  if (fd < 0) {
    return ProblemStatus(Problem::kUnreachable,
                         "lost the connection to the catalogue server " + name_);
  }
  while (true) {
    // Minus one makes poll wait without limit, which is what a deadline of max stands for.
    int wait = -1;
    if (deadline_ != Clock::time_point::max()) {
      // Rounded down to whole milliseconds, so less than one left already counts as timed out.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) {
        return ProblemStatus(Problem::kTimedOut,
                             "the catalogue server " + name_ + " didn't answer in time");
      }
      // Capped at a minute so that a far deadline fits poll's int. With 150 s left the loop waits
      // 60, 60 and 30 s, working out the rest anew each time; an interrupted poll goes round the
      // same way.
      wait = static_cast<int>(std::min<long long>(left, 1000 * 60));
    }
    pollfd p = {fd, events, 0};
    const int n = poll(&p, 1, wait);
    if (n > 0) return Status::Ok();
    if (n < 0 && errno != EINTR) {
      return ProblemStatus(Problem::kOther, std::string("can't wait for the catalogue server: ") +
                                                std::strerror(errno));
    }
  }
}

StatusOr<PgResult> PgConnection::Wait() {
  // Flush what is still queued, then read until the answer is complete.
  while (true) {
    const int flushed = PQflush(conn_);
    if (flushed == 0) break;
    // Waits for reading as well as writing: a server that is itself blocked sending to us reads
    // nothing more until we take its output, and both sides would hang.
    if (flushed < 0 || !WaitSocket(POLLIN | POLLOUT).ok()) break;
    if (PQconsumeInput(conn_) == 0) break;
  }
  // PQgetResult blocks with no regard to the deadline, so it is called only once PQisBusy says
  // that a result is complete.
  while (PQisBusy(conn_)) {
    if (Status ready = WaitSocket(POLLIN); !ready.ok()) {
      if (ProblemOf(ready) == Problem::kTimedOut) {
        // Ask the server to stop, then drop whatever it still sends.
        char ignored[256];
        if (PGcancel* cancel = PQgetCancel(conn_)) {
          PQcancel(cancel, ignored, sizeof ignored);
          PQfreeCancel(cancel);
        }
      }
      return ready;
    }
    if (PQconsumeInput(conn_) == 0) return Translate(nullptr);
  }
  // The last result of the statement(s) sent is the answer.
  PgResult last;
  // Must run until PQgetResult gives null, or libpq refuses the next statement.
  while (pg_result* result = PQgetResult(conn_)) {
    const ExecStatusType status = PQresultStatus(result);
    // Returned at once, since libpq repeats this result until the copy ends and the loop would
    // never finish. CopyIn takes over from here.
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      return PgResult(result);
    }
    // Keep the first failure: what follows it was not run.
    if (last && PQresultStatus(last.get()) == PGRES_FATAL_ERROR) {
      PQclear(result);
      continue;
    }
    last.reset(result);
    while (PQisBusy(conn_)) {
      Status ready = WaitSocket(POLLIN);
      if (!ready.ok() || PQconsumeInput(conn_) == 0) {
        if (ProblemOf(ready) != Problem::kTimedOut) return Translate(nullptr);
        return ready;
      }
    }
  }
  if (!last) return Translate(nullptr);
  const ExecStatusType status = PQresultStatus(last.get());
  // An empty statement gives PGRES_EMPTY_QUERY and so counts as a failure too.
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) return Translate(last.get());
  return last;
}

// The text may hold several statements separated by semicolons; the caller gets the last one's
// result, or the first failure.
StatusOr<PgResult> PgConnection::Exec(const std::string& sql) {
  if (PQsendQuery(conn_, sql.c_str()) == 0) return Translate(nullptr);
  return Wait();
}

StatusOr<PgResult> PgConnection::Exec(const std::string& sql,
                                      const std::vector<const char*>& values,
                                      const std::vector<int>& lengths,
                                      const std::vector<int>& binary, bool binaryResult) {
  // Takes a single statement with $1, $2 and so on. A null pointer in values is SQL NULL, and the
  // server infers the types. Empty lengths or binary mean that all values are text; otherwise they
  // need one entry for each value, and a binary value needs its length.
  if (PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                        lengths.empty() ? nullptr : lengths.data(),
                        binary.empty() ? nullptr : binary.data(), binaryResult ? 1 : 0) == 0) {
    return Translate(nullptr);
  }
  return Wait();
}

Status PgConnection::CopyIn(const std::string& copySql, const std::string& data) {
  if (PQsendQuery(conn_, copySql.c_str()) == 0) return Translate(nullptr);
  StatusOr<PgResult> started = Wait();
  if (!started.ok()) return started.status();
  // Reached by a statement that succeeds without asking for data; it is reported as an error
  // rather than fed any.
  if (PQresultStatus(started->get()) != PGRES_COPY_IN) return Translate(started->get());
  started->reset();
  constexpr size_t kChunk = 1 << 20;
  // PQputCopyData takes an int length, so the data goes in pieces: 2.5 MiB is sent as 1, 1 and 0.5
  // MiB. A piece may end in mid-row, as the server sees one stream. Empty data skips the loop and
  // copies no rows.
  for (size_t at = 0; at < data.size(); at += kChunk) {
    const int n = static_cast<int>(std::min(kChunk, data.size() - at));
    int sent;
    // Zero means that nothing of this piece was queued, so the same piece is offered again once
    // the socket is writable.
    while ((sent = PQputCopyData(conn_, data.data() + at, n)) == 0) {
      ZV_RETURN_IF_ERROR(WaitSocket(POLLOUT));
    }
    if (sent < 0) return Translate(nullptr);
  }
  if (PQputCopyEnd(conn_, nullptr) < 0) return Translate(nullptr);
  // Bad rows and broken constraints are reported here, after the end of the data, not by the sends
  // above.
  StatusOr<PgResult> done = Wait();
  return done.ok() ? Status::Ok() : done.status();
}

// With a null result the text comes from the connection and there is no SQLSTATE, so the outcome
// is kUnreachable or kOther.
Status PgConnection::Translate(pg_result* result) const {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const std::string code = state ? state : "";
  const std::string message =
      Scrub(Tidy(result ? PQresultErrorMessage(result) : PQerrorMessage(conn_)));
  // Checked first, so a dead connection is unreachable whatever code came with it. Class 08 is
  // SQL's connection exceptions, such as 08006.
  if (PQstatus(conn_) == CONNECTION_BAD || code.rfind("08", 0) == 0) {
    // A lost connection, or a shard the coordinator can't reach.
    return ProblemStatus(Problem::kUnreachable, "can't reach the catalogue server " + name_ +
                                                    (message.empty() ? "" : ": " + message));
  }
  // Query cancelled, whether by PQcancel in Wait or by the server's own statement timeout.
  if (code == "57014") {
    return ProblemStatus(Problem::kTimedOut,
                         "the catalogue server " + name_ + " didn't answer in time: " + message);
  }
  // Undefined table, schema or function: the server answers, but the catalogue's objects aren't
  // there.
  if (code == "42P01" || code == "3F000" || code == "42883") {
    return ProblemStatus(Problem::kMissing, "the database " + name_ + " holds no catalogue (" +
                                                message +
                                                "); make one with: zv-catalog add MUSIC-FOLDER");
  }
  if (code.rfind("28", 0) == 0) {
    return ProblemStatus(Problem::kAuthRefused,
                         "the catalogue server " + name_ + " refused the login: " + message);
  }
  if (code == "42501" || code == "25006") {
    return ProblemStatus(
        code == "25006" ? Problem::kReadOnly : Problem::kDenied,
        "the catalogue " + name_ + " can't be written with this login: " + message);
  }
  if (code == "53100") {
    return ProblemStatus(Problem::kDiskFull,
                         "the catalogue server " + name_ + " is out of disk space: " + message);
  }
  // Serialization failure, deadlock and lock not available: clashes with other sessions, not
  // errors in the statement itself.
  if (code == "40001" || code == "40P01" || code == "55P03") {
    return ProblemStatus(Problem::kBusy, "the catalogue " + name_ + " is busy: " + message);
  }
  return ProblemStatus(Problem::kOther, "the catalogue server " + name_ + " failed: " + message);
}

}  // namespace zv::catalogue
