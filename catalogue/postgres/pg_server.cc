/*
 * Runs a throwaway PostgreSQL server by calling a script as a child process. The constructor reads
 * the cluster's folder and port from the script's output; later calls hand the folder back to the
 * script or build connection strings from the port. A port of zero marks a failed start.
 */
#include "catalogue/postgres/pg_server.h"

#include <libpq-fe.h>

#include <sstream>

#include "catalogue/postgres/pg_connection.h"
#include "tests/support/child_process.h"

namespace zv::testing {

PgServer::PgServer(const std::string& password) : password_(password) {
  TempDir scratch;
  std::vector<std::string> args = {"start"};
  if (!password.empty()) args.push_back(scratch.Write("pw", password + "\n"));
  RunResult run = RunTool(ZV_PG_SERVER_SCRIPT, args, {}, {}, std::chrono::seconds(120));
  std::istringstream out(run.out);
  // A nonzero status skips the parsing, so folder_ stays empty and the destructor has nothing to
  // stop.
  if (run.exit.status != 0 || !(out >> folder_ >> port_)) {
    why_ = "scripts/postgres-server start failed: " + run.err;
    port_ = 0;
  }
}

PgServer::~PgServer() {
  if (!folder_.empty())
    RunTool(ZV_PG_SERVER_SCRIPT, {"stop", folder_}, {}, {}, std::chrono::seconds(120));
}

std::string PgServer::ConnInfo(const std::string& dbname) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=zv dbname=" + dbname;
}

std::string PgServer::Sql(const std::string& sql, const std::string& dbname) const {
  ChildOptions options;
  // Passed in the environment, which keeps the password off psql's command line.
  if (!password_.empty()) options.env["PGPASSWORD"] = password_;
  RunResult run = RunTool("/usr/bin/psql",
                          {"-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", ConnInfo(dbname), "-c", sql},
                          options, {}, std::chrono::seconds(60));
  return run.exit.exited && run.exit.status == 0 ? "" : "psql: " + run.err + run.out;
}

void PgServer::Kill() {
  RunTool(ZV_PG_SERVER_SCRIPT, {"kill", folder_}, {}, {}, std::chrono::seconds(60));
}

bool PgServer::Restart() {
  RunResult run =
      RunTool(ZV_PG_SERVER_SCRIPT, {"restart", folder_}, {}, {}, std::chrono::seconds(120));
  if (run.exit.exited && run.exit.status == 0) return true;
  why_ = "scripts/postgres-server restart failed: " + run.err;
  return false;
}

// A null value also reads as "", just like a failure or an empty result.
std::string Answer(const std::string& conninfo, const std::string& sql) {
  auto db = catalogue::PgConnection::Connect(conninfo);
  if (!db.ok()) return "";
  auto r = (*db)->Exec(sql);
  if (!r.ok() || PQntuples(r->get()) == 0) return "";
  return PQgetvalue(r->get(), 0, 0);
}

}  // namespace zv::testing
