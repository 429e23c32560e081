// The catalogue tool zv-catalog: adds the user's music files to the
// catalogue, lists it, and removes files from it.
//
//   zv-catalog add PATH...      files and folders (recursively); files
//                               catalogued under a folder added that are no
//                               longer there are forgotten
//   zv-catalog list             one line per track ("gone" marks a file no
//                               longer there)
//   zv-catalog remove PATH...   files, or every track under a folder
//   zv-catalog prune            forgets every file no longer there
//   zv-catalog --help
//
// Exit statuses: 0 done (files that aren't audio, FIFOs and devices are
// skipped, each with a line on standard error); 1 some path was missing or
// unreadable (a file, a folder or one inside it), a file couldn't be
// stored, or a path to remove wasn't in the catalogue; 2 a bad command
// line; 3 the catalogue can't be opened or written (missing for remove and
// prune, locked, read-only, a full disk). A catalogue is made only when a
// track is to be stored in it. Summaries name the catalogue.
//
// Threads: main thread only. Output goes straight to the file descriptors.
#ifndef ZV_CATALOGUE_CATALOGUE_TOOL_H_
#define ZV_CATALOGUE_CATALOGUE_TOOL_H_

#include <string>
#include <vector>

#include "catalogue/open.h"

namespace zv::catalogue {

// Runs the tool on `args` (without the program name), with the environment
// read through `env`; returns the exit status.
int RunCatalogueTool(const std::vector<std::string>& args, const EnvLookup& env);

}  // namespace zv::catalogue

#endif  // ZV_CATALOGUE_CATALOGUE_TOOL_H_
