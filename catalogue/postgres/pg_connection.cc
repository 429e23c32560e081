#include "catalogue/postgres/pg_connection.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "catalogue/open.h"

namespace zv::catalogue {
namespace {

// Settings shown in a catalogue's name, in this order; anything else
// (TLS files, options) is left out of messages but still used.
constexpr const char* kShown[] = {"service", "host", "hostaddr", "port", "dbname", "user"};

struct ConnInfoDeleter {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};
using ConnInfo = std::unique_ptr<PQconninfoOption, ConnInfoDeleter>;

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
  if (Contains(message, "password authentication failed") ||
      Contains(message, "no password supplied") ||
      Contains(message, "authentication failed for user") || Contains(message, "pg_hba.conf") ||
      Contains(message, "role \"") || Contains(message, "SCRAM")) {
    return Problem::kAuthRefused;
  }
  if (Contains(message, "database \"") && Contains(message, "does not exist")) {
    return Problem::kMissing;
  }
  return Problem::kUnreachable;
}

// libpq's message without its trailing line break and "FATAL:  " prefix.
std::string Tidy(const char* message) {
  std::string text = message ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (const char* prefix : {"FATAL:  ", "ERROR:  "}) {
    for (size_t at; (at = text.find(prefix)) != std::string::npos;) {
      text.erase(at, std::strlen(prefix));
    }
  }
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

void PgResultDeleter::operator()(pg_result* result) const { PQclear(result); }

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
  size_t eq = end;
  while (eq < place.size() && std::isspace(static_cast<unsigned char>(place[eq]))) ++eq;
  if (eq >= place.size() || place[eq] != '=') return false;
  const std::string keyword = place.substr(at, end - at);
  ConnInfo defaults(PQconndefaults());
  for (const PQconninfoOption* o = defaults.get(); o && o->keyword; ++o) {
    if (keyword == o->keyword) return true;
  }
  return false;
}

std::string RedactedConnInfo(const std::string& conninfo) {
  ConnInfo options = Parse(conninfo);
  if (!options) return "(a connection string that can't be read)";
  std::string text;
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
  ConnInfo options = Parse(conninfo);
  if (!options) {
    return ProblemStatus(Problem::kOther,
                         "the catalogue's connection string can't be read (check ZV_CATALOGUE)");
  }
  std::string password, name = RedactedConnInfo(conninfo);
  for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
    if (std::strcmp(o->keyword, "password") == 0 && o->val) password = o->val;
  }
  // Our connect timeout first, so that one in the string wins for each
  // host; the whole attempt is bounded by kConnectTimeout all the same.
  const std::string timeout = std::to_string(kConnectTimeout.count());
  const char* keys[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "zv", conninfo.c_str(), nullptr};
  pg_conn* raw = PQconnectStartParams(keys, values, 1);
  if (!raw) return ProblemStatus(Problem::kOther, "out of memory");
  // The server's notices and warnings are not the tools' to print: their
  // standard error belongs to the protocol.
  PQsetNoticeProcessor(
      raw, [](void*, const char*) {}, nullptr);
  std::unique_ptr<PgConnection> connection(new PgConnection(raw, name, password));
  connection->SetDeadline(Clock::now() + kConnectTimeout);
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (PQstatus(raw) != CONNECTION_BAD && state != PGRES_POLLING_OK &&
         state != PGRES_POLLING_FAILED) {
    std::string ignored;
    if (!connection->WaitSocket(state == PGRES_POLLING_READING ? POLLIN : POLLOUT, &ignored)) {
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
  connection->SetDeadline(Clock::time_point::max());
  return connection;
}

PgConnection::~PgConnection() { PQfinish(conn_); }

std::string PgConnection::Scrub(const std::string& text) const {
  if (password_.empty()) return text;
  std::string out = text;
  for (size_t at; (at = out.find(password_)) != std::string::npos;) {
    out.replace(at, password_.size(), "***");
  }
  return out;
}

bool PgConnection::WaitSocket(short events, std::string* error) {
  const int fd = PQsocket(conn_);
  if (fd < 0) {
    *error = "lost the connection to the catalogue server " + name_;
    problem_ = Problem::kUnreachable;
    return false;
  }
  while (true) {
    int wait = -1;
    if (deadline_ != Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) {
        *error = "the catalogue server " + name_ + " didn't answer in time";
        problem_ = Problem::kTimedOut;
        return false;
      }
      wait = static_cast<int>(std::min<long long>(left, 1000 * 60));
    }
    pollfd p = {fd, events, 0};
    const int n = poll(&p, 1, wait);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) {
      *error = std::string("can't wait for the catalogue server: ") + std::strerror(errno);
      problem_ = Problem::kOther;
      return false;
    }
  }
}

PgResult PgConnection::Wait(std::string* error) {
  // Flush what is still queued, then read until the answer is complete.
  while (true) {
    const int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0 || !WaitSocket(POLLIN | POLLOUT, error)) break;
    if (PQconsumeInput(conn_) == 0) break;
  }
  while (PQisBusy(conn_)) {
    if (!WaitSocket(POLLIN, error)) {
      if (problem_ == Problem::kTimedOut) {
        // Ask the server to stop, then drop whatever it still sends.
        char ignored[256];
        if (PGcancel* cancel = PQgetCancel(conn_)) {
          PQcancel(cancel, ignored, sizeof ignored);
          PQfreeCancel(cancel);
        }
      }
      return nullptr;
    }
    if (PQconsumeInput(conn_) == 0) {
      Translate(nullptr, error);
      return nullptr;
    }
  }
  // The last result of the statement(s) sent is the answer.
  PgResult last;
  while (pg_result* result = PQgetResult(conn_)) {
    const ExecStatusType status = PQresultStatus(result);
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
      if (!WaitSocket(POLLIN, error) || PQconsumeInput(conn_) == 0) {
        if (problem_ != Problem::kTimedOut) Translate(nullptr, error);
        return nullptr;
      }
    }
  }
  if (!last) {
    Translate(nullptr, error);
    return nullptr;
  }
  const ExecStatusType status = PQresultStatus(last.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    Translate(last.get(), error);
    return nullptr;
  }
  problem_ = Problem::kNone;
  return last;
}

PgResult PgConnection::Exec(const std::string& sql, std::string* error) {
  if (PQsendQuery(conn_, sql.c_str()) == 0) {
    Translate(nullptr, error);
    return nullptr;
  }
  return Wait(error);
}

PgResult PgConnection::Exec(const std::string& sql, const std::vector<const char*>& values,
                            const std::vector<int>& lengths, const std::vector<int>& binary,
                            std::string* error, bool binaryResult) {
  if (PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                        lengths.empty() ? nullptr : lengths.data(),
                        binary.empty() ? nullptr : binary.data(), binaryResult ? 1 : 0) == 0) {
    Translate(nullptr, error);
    return nullptr;
  }
  return Wait(error);
}

bool PgConnection::CopyIn(const std::string& copySql, const std::string& data, std::string* error) {
  if (PQsendQuery(conn_, copySql.c_str()) == 0) {
    Translate(nullptr, error);
    return false;
  }
  PgResult started = Wait(error);
  if (!started) return false;
  if (PQresultStatus(started.get()) != PGRES_COPY_IN) {
    Translate(started.get(), error);
    return false;
  }
  started.reset();
  constexpr size_t kChunk = 1 << 20;
  for (size_t at = 0; at < data.size(); at += kChunk) {
    const int n = static_cast<int>(std::min(kChunk, data.size() - at));
    int sent;
    while ((sent = PQputCopyData(conn_, data.data() + at, n)) == 0) {
      if (!WaitSocket(POLLOUT, error)) return false;
    }
    if (sent < 0) {
      Translate(nullptr, error);
      return false;
    }
  }
  if (PQputCopyEnd(conn_, nullptr) < 0) {
    Translate(nullptr, error);
    return false;
  }
  return Wait(error) != nullptr;
}

void PgConnection::Translate(pg_result* result, std::string* error) {
  const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
  const std::string code = state ? state : "";
  const std::string message =
      Scrub(Tidy(result ? PQresultErrorMessage(result) : PQerrorMessage(conn_)));
  if (PQstatus(conn_) == CONNECTION_BAD || code.rfind("08", 0) == 0) {
    // A lost connection, or a shard the coordinator can't reach.
    problem_ = Problem::kUnreachable;
    *error = "can't reach the catalogue server " + name_ + (message.empty() ? "" : ": " + message);
  } else if (code == "57014") {
    problem_ = Problem::kTimedOut;
    *error = "the catalogue server " + name_ + " didn't answer in time: " + message;
  } else if (code == "42P01" || code == "3F000" || code == "42883") {
    problem_ = Problem::kMissing;
    *error = "the database " + name_ + " holds no catalogue (" + message +
             "); make one with: zv-catalog add MUSIC-FOLDER";
  } else if (code.rfind("28", 0) == 0) {
    problem_ = Problem::kAuthRefused;
    *error = "the catalogue server " + name_ + " refused the login: " + message;
  } else if (code == "42501" || code == "25006") {
    problem_ = code == "25006" ? Problem::kReadOnly : Problem::kDenied;
    *error = "the catalogue " + name_ + " can't be written with this login: " + message;
  } else if (code == "53100") {
    problem_ = Problem::kDiskFull;
    *error = "the catalogue server " + name_ + " is out of disk space: " + message;
  } else if (code == "40001" || code == "40P01" || code == "55P03") {
    problem_ = Problem::kBusy;
    *error = "the catalogue " + name_ + " is busy: " + message;
  } else {
    problem_ = Problem::kOther;
    *error = "the catalogue server " + name_ + " failed: " + message;
  }
}

}  // namespace zv::catalogue
