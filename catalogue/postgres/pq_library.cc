/*
 * Defines the libpq functions the catalogue calls as thin forwarders into the real library, which
 * is opened at run time. Load fills a table of function pointers from one macro list, and Loaded
 * keeps that table in a static, so the outcome, good or bad, lasts for the process. Forwarders for
 * parsing and freeing go through Loaded and tolerate a missing library; the others go through
 * Ready, which aborts without it. LoadLibpq reports the outcome as a Status, so it belongs before
 * any connection is made.
 */
#include "catalogue/postgres/pq_library.h"

#include <dlfcn.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <string>

namespace zv::catalogue {
namespace {

// Every libpq function the catalogue calls.
#define ZV_PQ_FUNCTIONS(X) \
  X(PQcancel)              \
  X(PQclear)               \
  X(PQconndefaults)        \
  X(PQconnectPoll)         \
  X(PQconnectStartParams)  \
  X(PQconninfoFree)        \
  X(PQconninfoParse)       \
  X(PQconsumeInput)        \
  X(PQerrorMessage)        \
  X(PQescapeLiteral)       \
  X(PQfinish)              \
  X(PQflush)               \
  X(PQfreeCancel)          \
  X(PQfreemem)             \
  X(PQgetCancel)           \
  X(PQgetResult)           \
  X(PQgetisnull)           \
  X(PQgetlength)           \
  X(PQgetvalue)            \
  X(PQisBusy)              \
  X(PQntuples)             \
  X(PQputCopyData)         \
  X(PQputCopyEnd)          \
  X(PQresultErrorField)    \
  X(PQresultErrorMessage)  \
  X(PQresultStatus)        \
  X(PQsendQuery)           \
  X(PQsendQueryParams)     \
  X(PQsetNoticeProcessor)  \
  X(PQsocket)              \
  X(PQstatus)

// The macro list generates both these members and their lookups. A newly used function needs an
// entry there and a forwarder at the end of the file.
struct Libpq {
// Taking the type from the header's declaration keeps pointer and prototype in step. The `::`
// names the global function rather than the member being declared.
#define ZV_PQ_MEMBER(name) decltype(&::name) name = nullptr;
  ZV_PQ_FUNCTIONS(ZV_PQ_MEMBER)
#undef ZV_PQ_MEMBER
  bool ok = false;
  std::string failure;
};

// All or nothing: an early return leaves `ok` false with some pointers possibly set, so callers
// test `ok` and not a single pointer.
Libpq Load() {
  Libpq l;
  // Kept open until the process ends.
  void* handle = ::dlopen(kLibpq, RTLD_NOW | RTLD_LOCAL);
  // RTLD_NOW makes unresolved symbols fail here instead of during a query, and RTLD_LOCAL keeps
  // libpq's names out of the global scope, where the same names are defined below.
  if (!handle) {
    // dlerror clears its message once read, so it is called once and its result kept.
    const char* why = ::dlerror();
    l.failure = std::string("PostgreSQL's ") + kLibpq + " can't be loaded" +
                (why ? std::string(": ") + why : std::string());
    return l;
  }
// Looks up through the handle, so that PQclear, say, resolves to libpq's function and not to the
// forwarder of that name below, which would call itself.
#define ZV_PQ_RESOLVE(name)                                                \
  l.name = reinterpret_cast<decltype(l.name)>(::dlsym(handle, #name));     \
  if (!l.name) {                                                           \
    l.failure = std::string("PostgreSQL's ") + kLibpq + " lacks " + #name; \
    return l;                                                              \
  }
  ZV_PQ_FUNCTIONS(ZV_PQ_RESOLVE)
#undef ZV_PQ_RESOLVE
  l.ok = true;
  return l;
}

const Libpq& Loaded() {
  static const Libpq libpq = Load();  // once, whichever thread comes first
  return libpq;
}

// The library, for a function that can only be handed what libpq made:
// it is loaded.
const Libpq& Ready() {
  const Libpq& l = Loaded();
  // Stops at once with a clear cause rather than calling through a null pointer.
  if (!l.ok) std::abort();
  return l;
}

}  // namespace

Status LoadLibpq() {
  const Libpq& l = Loaded();
  return l.ok ? Status::Ok() : Status::Failed(l.failure);
}

}  // namespace zv::catalogue

using zv::catalogue::Loaded;
using zv::catalogue::Ready;

// libpq's functions, as <libpq-fe.h> declares them.
extern "C" {

// Parsing connection strings: null (no options) without the library.
PQconninfoOption* PQconndefaults(void) { return Loaded().ok ? Loaded().PQconndefaults() : nullptr; }
PQconninfoOption* PQconninfoParse(const char* conninfo, char** errmsg) {
  if (!Loaded().ok) {
    // A caller may read or free *errmsg after a null result, so it must not be left uninitialised.
    if (errmsg) *errmsg = nullptr;
    return nullptr;
  }
  return Loaded().PQconninfoParse(conninfo, errmsg);
}
// Freeing: nothing libpq made can exist without it.
void PQfreemem(void* ptr) {
  if (Loaded().ok) Loaded().PQfreemem(ptr);
}
void PQconninfoFree(PQconninfoOption* connOptions) {
  if (Loaded().ok) Loaded().PQconninfoFree(connOptions);
}
void PQclear(PGresult* res) {
  // Without the library this does nothing, so cleanup code holding a null result can still run
  // after a failed load.
  if (Loaded().ok) Loaded().PQclear(res);
}

int PQcancel(PGcancel* cancel, char* errbuf, int errbufsize) {
  return Ready().PQcancel(cancel, errbuf, errbufsize);
}
PostgresPollingStatusType PQconnectPoll(PGconn* conn) { return Ready().PQconnectPoll(conn); }
// Needs no object made by libpq, so it can be reached without the library; it aborts unless
// loading succeeded, hence LoadLibpq first.
PGconn* PQconnectStartParams(const char* const* keywords, const char* const* values,
                             int expand_dbname) {
  return Ready().PQconnectStartParams(keywords, values, expand_dbname);
}
int PQconsumeInput(PGconn* conn) { return Ready().PQconsumeInput(conn); }
char* PQerrorMessage(const PGconn* conn) { return Ready().PQerrorMessage(conn); }
// The caller owns the returned string and releases it with PQfreemem, which forwards to the same
// library and so to the matching allocator.
char* PQescapeLiteral(PGconn* conn, const char* str, size_t len) {
  return Ready().PQescapeLiteral(conn, str, len);
}
void PQfinish(PGconn* conn) { Ready().PQfinish(conn); }
int PQflush(PGconn* conn) { return Ready().PQflush(conn); }
void PQfreeCancel(PGcancel* cancel) { Ready().PQfreeCancel(cancel); }
PGcancel* PQgetCancel(PGconn* conn) { return Ready().PQgetCancel(conn); }
PGresult* PQgetResult(PGconn* conn) { return Ready().PQgetResult(conn); }
int PQgetisnull(const PGresult* res, int tup_num, int field_num) {
  return Ready().PQgetisnull(res, tup_num, field_num);
}
int PQgetlength(const PGresult* res, int tup_num, int field_num) {
  return Ready().PQgetlength(res, tup_num, field_num);
}
// The pointer belongs to the result and ends with PQclear; a value needed for longer has to be
// copied.
char* PQgetvalue(const PGresult* res, int tup_num, int field_num) {
  return Ready().PQgetvalue(res, tup_num, field_num);
}
int PQisBusy(PGconn* conn) { return Ready().PQisBusy(conn); }
int PQntuples(const PGresult* res) { return Ready().PQntuples(res); }
int PQputCopyData(PGconn* conn, const char* buffer, int nbytes) {
  return Ready().PQputCopyData(conn, buffer, nbytes);
}
int PQputCopyEnd(PGconn* conn, const char* errormsg) {
  return Ready().PQputCopyEnd(conn, errormsg);
}
// Null when the error carries no such field, so check before reading.
char* PQresultErrorField(const PGresult* res, int fieldcode) {
  return Ready().PQresultErrorField(res, fieldcode);
}
char* PQresultErrorMessage(const PGresult* res) { return Ready().PQresultErrorMessage(res); }
ExecStatusType PQresultStatus(const PGresult* res) { return Ready().PQresultStatus(res); }
int PQsendQuery(PGconn* conn, const char* query) { return Ready().PQsendQuery(conn, query); }
int PQsendQueryParams(PGconn* conn, const char* command, int nParams, const Oid* paramTypes,
                      const char* const* paramValues, const int* paramLengths,
                      const int* paramFormats, int resultFormat) {
  return Ready().PQsendQueryParams(conn, command, nParams, paramTypes, paramValues, paramLengths,
                                   paramFormats, resultFormat);
}
// libpq calls the processor from inside its own functions, so `arg` must stay valid for as long as
// it is installed.
PQnoticeProcessor PQsetNoticeProcessor(PGconn* conn, PQnoticeProcessor proc, void* arg) {
  return Ready().PQsetNoticeProcessor(conn, proc, arg);
}
int PQsocket(const PGconn* conn) { return Ready().PQsocket(conn); }
ConnStatusType PQstatus(const PGconn* conn) { return Ready().PQstatus(conn); }

}  // extern "C"
