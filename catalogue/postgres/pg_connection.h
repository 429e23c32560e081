// One connection to a PostgreSQL server for the shared catalogue: how a
// catalogue place is recognised as a connection string, how it is shown
// (never with its password), connecting and running statements within a
// deadline, and what a failure means (one translation from libpq's errors
// to the catalogue's Problem kinds).
//
// Credentials come only from libpq's own places: the string, ~/.pgpass or
// PGPASSFILE, a service file, the environment. TLS settings in the string
// pass through untouched.
//
// Threads: one PgConnection is used by one thread at a time.
#ifndef ZV_CATALOGUE_POSTGRES_PG_CONNECTION_H_
#define ZV_CATALOGUE_POSTGRES_PG_CONNECTION_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"

struct pg_conn;
struct pg_result;

namespace zv::catalogue {

// `conninfo` as messages show it: its settings as key=value, the password
// left out. When it can't be parsed, a fixed text that repeats none of it.
std::string RedactedConnInfo(const std::string& conninfo);

// Frees a PGresult when it goes out of scope.
struct PgResultDeleter {
  void operator()(pg_result* result) const;
};
using PgResult = std::unique_ptr<pg_result, PgResultDeleter>;

// How long a connection may take before it counts as unreachable.
constexpr std::chrono::seconds kConnectTimeout{5};

class PgConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Connects to `conninfo`, within kConnectTimeout. A failure's kind
  // (ProblemOf) is kUnreachable, kAuthRefused, kMissing for a database that
  // isn't there, or kOther for a string that can't be read; never
  // kTimedOut: a connection that takes too long is unreachable.
  static StatusOr<std::unique_ptr<PgConnection>> Connect(const std::string& conninfo);
  ~PgConnection();
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  // Every statement from now on must be answered by `deadline`; past it the
  // statement is cancelled and fails with kTimedOut. Clock::time_point::max()
  // for none.
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  // Runs one statement (or, without parameters, several separated by
  // semicolons, answering with the last one's result) with its parameters
  // in text form (null for SQL NULL), or in binary form where `binary`
  // says so. The result is never null; a failure's kind is
  // ProblemOf(status) (see Translate).
  StatusOr<PgResult> Exec(const std::string& sql);
  StatusOr<PgResult> Exec(const std::string& sql, const std::vector<const char*>& values,
                          const std::vector<int>& lengths, const std::vector<int>& binary,
                          bool binaryResult = false);

  // Sends `data` (the whole binary COPY stream, header and trailer
  // included) to `copySql` ("COPY ... FROM STDIN (FORMAT binary)"). A
  // failure's kind as for Exec.
  Status CopyIn(const std::string& copySql, const std::string& data);
  // The catalogue as messages name it (RedactedConnInfo).
  const std::string& name() const { return name_; }
  // `text` with the connection's password, if any, masked: a last guard for
  // any text that came from the server or libpq.
  std::string Scrub(const std::string& text) const;

  pg_conn* raw() { return conn_; }

 private:
  PgConnection(pg_conn* conn, std::string name, std::string password)
      : conn_(conn), name_(std::move(name)), password_(std::move(password)) {}
  // Waits for the answer to a statement sent; never null when ok.
  StatusOr<PgResult> Wait();
  // Waits until the socket is ready for `events` or the deadline passes.
  Status WaitSocket(short events);
  // The failure a failed result (or the connection) means, with its kind.
  Status Translate(pg_result* result) const;

  pg_conn* conn_;
  const std::string name_;
  const std::string password_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace zv::catalogue

#endif  // ZV_CATALOGUE_POSTGRES_PG_CONNECTION_H_
