// A private PostgreSQL server for the tests, started and stopped with
// scripts/postgres-server: a fresh cluster in a temporary folder, on its own
// Unix socket and a free loopback port, superuser "zv".
//
// Threads: test thread only.
#ifndef ZV_CATALOGUE_POSTGRES_PG_SERVER_H_
#define ZV_CATALOGUE_POSTGRES_PG_SERVER_H_

#include <string>

namespace zv::testing {

class PgServer {
 public:
  // Starts a server; with `password`, logins need it (scram-sha-256).
  // ok() false (and why() says why) when it didn't start.
  explicit PgServer(const std::string& password = "");
  ~PgServer();  // stops it and removes its folder
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& why() const { return why_; }
  int port() const { return port_; }
  const std::string& folder() const { return folder_; }

  // A keyword-form connection string to database `dbname` over TCP.
  std::string ConnInfo(const std::string& dbname = "postgres") const;
  // Runs `sql` as the superuser with psql on `dbname`; "" on success, else
  // what psql said.
  std::string Sql(const std::string& sql, const std::string& dbname = "postgres") const;
  // Stops the server at once, keeping its folder (a server that is down).
  void Kill();
  // Starts a killed server again on its folder and port; false (and why()
  // says why) when it didn't start.
  bool Restart();

 private:
  std::string folder_, password_, why_;
  int port_ = 0;
};

// The text of the first column of the first row `sql` answers on
// `conninfo`; "" on failure.
std::string Answer(const std::string& conninfo, const std::string& sql);

}  // namespace zv::testing

#endif  // ZV_CATALOGUE_POSTGRES_PG_SERVER_H_
