/*
 * Finds the MIME types whose file-name globs fit a name best. The first lookup parses the globs2
 * file of each data folder into one list, user folder first, which then stays unchanged for the
 * life of the process. A lookup scans that whole list and keeps the types tied for the best rank
 * so far.
 */
#include "platform/linux/gio/gio_globs.h"

#include <fnmatch.h>
#include <glib.h>

#include <cstdlib>
#include <fstream>
#include <set>

namespace zv::gio {
namespace {

struct Glob {
  int weight = 50;
  std::string type, pattern;
  std::string matched;  // the pattern as matched: lower-cased unless case-sensitive
  bool caseSensitive = false;
};

std::string Lower(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

// Splits "weight:type:pattern[:flags[:...]]".
bool ParseLine(const std::string& line, Glob* glob) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t colon = line.find(':', start);
    fields.push_back(line.substr(start, colon == std::string::npos ? colon : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // Type and pattern are required, but the weight is not checked: atoi turns text such as "x" into
  // 0. "50:audio/ogg:*.ogg" has no flags field, so it matches in any case.
  if (fields.size() < 3 || fields[1].empty() || fields[2].empty()) return false;
  glob->weight = std::atoi(fields[0].c_str());
  glob->type = fields[1];
  glob->pattern = fields[2];
  glob->caseSensitive = fields.size() > 3 && fields[3].find("cs") != std::string::npos;
  glob->matched = glob->caseSensitive ? glob->pattern : Lower(glob->pattern);
  return true;
}

std::vector<Glob> ReadDatabase() {
  std::vector<std::string> folders{g_get_user_data_dir()};
  for (const gchar* const* dir = g_get_system_data_dirs(); *dir != nullptr; ++dir) {
    folders.push_back(*dir);
  }
  std::vector<Glob> globs;
  std::set<std::string> done;  // types whose globs an earlier folder ended
  for (const auto& folder : folders) {
    std::ifstream in(folder + "/mime/globs2");
    // Kept apart from `done` until the file ends, so a "__NOGLOBS__" line affects later folders
    // only, wherever it stands among its type's globs here.
    std::set<std::string> ended;
    std::string line;
    while (std::getline(in, line)) {
      Glob glob;
      if (line.empty() || line[0] == '#' || !ParseLine(line, &glob)) continue;
      if (done.count(glob.type)) continue;
      if (glob.pattern == "__NOGLOBS__") {
        ended.insert(glob.type);
        continue;
      }
      globs.push_back(glob);
    }
    done.insert(ended.begin(), ended.end());
  }
  return globs;
}

const std::vector<Glob>& Database() {
  // Initialised once even when threads race here, and never freed, so the reference stays valid
  // through process exit.
  static const std::vector<Glob>* globs = new std::vector<Glob>(ReadDatabase());
  return *globs;
}

}  // namespace

std::vector<std::string> BestGlobTypes(const std::string& name) {
  const std::string lower = Lower(name);
  std::vector<std::string> best;
  int bestWeight = -1;
  size_t bestLength = 0;
  for (const Glob& glob : Database()) {
    const std::string& subject = glob.caseSensitive ? name : lower;
    if (fnmatch(glob.matched.c_str(), subject.c_str(), 0) != 0) continue;
    if (glob.weight > bestWeight ||
        (glob.weight == bestWeight && glob.pattern.size() > bestLength)) {
      // A strictly better glob discards earlier ties: for "a.tar.gz" at equal weights, "*.tar.gz"
      // (8 bytes) displaces "*.gz" (4).
      best.clear();
      bestWeight = glob.weight;
      bestLength = glob.pattern.size();
    }
    if (glob.weight == bestWeight && glob.pattern.size() == bestLength) {
      bool seen = false;
      for (const auto& type : best) seen = seen || type == glob.type;
      if (!seen) best.push_back(glob.type);
    }
  }
  return best;
}

}  // namespace zv::gio
