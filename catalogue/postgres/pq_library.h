// libpq, loaded the first time a catalogue on a server needs it rather than
// at every start of a tool: libpq and what it links (TLS, Kerberos, LDAP,
// SASL: about twenty shared libraries) cost a process about 8 ms of CPU and
// 400 page faults to map and relocate, and a catalogue in a file never
// needs them.
//
// The catalogue's PostgreSQL code calls libpq's functions as declared in
// <libpq-fe.h>; pq_library.cc defines each of them in the tools (which do
// not link libpq) as a call into the library loaded by its SONAME,
// "libpq.so.5" (libpq's SONAME since PostgreSQL 8.0; the Debian package
// depends on the package that owns it). Only the functions pq_library.cc
// defines may be used: any other one fails to link.
//
// Threads: any; the first call loads, once for the process.
#ifndef ZV_CATALOGUE_POSTGRES_PQ_LIBRARY_H_
#define ZV_CATALOGUE_POSTGRES_PQ_LIBRARY_H_

#include "common/status.h"

namespace zv::catalogue {

// The SONAME libpq is loaded by.
constexpr const char* kLibpq = "libpq.so.5";

// Loads libpq (the first call) and says whether it could be: a failure
// ("PostgreSQL's libpq.so.5 can't be loaded: ...") is remembered, and
// every later call fails the same way. Call it before anything that makes
// a connection; libpq's functions that parse connection strings
// (PQconndefaults, PQconninfoParse) answer null without it, and the others
// can only be handed what those and a connection made.
Status LoadLibpq();

}  // namespace zv::catalogue

#endif  // ZV_CATALOGUE_POSTGRES_PQ_LIBRARY_H_
