// zv-catalog's commands in one file: each command (add, list, remove, prune,
// shard) is a few small functions around the same messages, quoting and
// catalogue-opening rules, which the commands must word alike.
#include "catalogue/catalogue_tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "catalogue/indexer.h"
#include "catalogue/open.h"
#include "catalogue/postgres/pg_catalogue.h"
#include "common/fdio.h"
#include "common/utf8.h"
#include "decode/audio_decoder.h"
#include "decode/ffmpeg_error.h"

namespace zv::catalogue {
namespace {

constexpr int kExitDone = 0;
constexpr int kExitSomeFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCatalogue = 3;

constexpr const char* kUsage =
    "usage: zv-catalog add PATH...     add music files and folders (recursively); files\n"
    "                                  catalogued under a folder added that are no longer\n"
    "                                  there are forgotten (not when none of them is\n"
    "                                  there, as on a drive that isn't mounted)\n"
    "       zv-catalog list            list the catalogue: path, title, artist, ISRC,\n"
    "                                  genres, seconds (tab-separated), and \"gone\" for a\n"
    "                                  file that is no longer there\n"
    "       zv-catalog remove PATH...  remove files, or every file under a folder\n"
    "       zv-catalog prune           forget every file that is no longer there\n"
    "       zv-catalog shard SHARD...  make the catalogue on the server $ZV_CATALOGUE\n"
    "                                  names with its index on the SHARD servers\n"
    "                                  (connection strings)\n"
    "       zv-catalog --help\n"
    "The catalogue is $ZV_CATALOGUE when set, else $XDG_DATA_HOME/zv/catalogue.sqlite\n"
    "(~/.local/share/zv/catalogue.sqlite without XDG_DATA_HOME). $ZV_CATALOGUE may be\n"
    "a PostgreSQL connection string (postgresql://..., or host=... dbname=...).\n"
    "In lists and messages a tab, line break, backslash, other control character or\n"
    "byte that isn't UTF-8 is written as \\t, \\n, \\\\ or \\xHH; remove takes paths\n"
    "written either way.\n"
    "Exit status: 0 done (files that aren't audio are skipped), 1 some path was missing,\n"
    "unreadable, couldn't be stored or wasn't in the catalogue, 2 bad command line,\n"
    "3 the catalogue can't be opened or written.\n";

void Out(const std::string& text) { WriteAll(1, text); }
void Err(const std::string& text) { WriteAll(2, text); }

// `text` with control characters, backslashes and bytes that aren't UTF-8
// escaped (\t, \n, \r, \\, \xHH), so that a line stays one line, its
// fields stay apart, and Unescape gives the bytes back.
std::string Printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    size_t length = 1;
    if (c >= 0x80) {
      length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (at + length > text.size() || !IsUtf8(text.substr(at, length))) length = 0;
    }
    if (length > 1) {
      out.append(text.substr(at, length));
      at += length;
      continue;
    }
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f || c >= 0x80) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
    ++at;
  }
  return out;
}

// The bytes Printable wrote as `text`; nullopt when `text` holds a
// backslash that isn't one of its escapes.
std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  auto hex = [](char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      case 'x':
        if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0) {
          return std::nullopt;
        }
        out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
        i += 2;
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

// "PATH" as a message shows it.
std::string Quoted(std::string_view path) {
  std::string quoted(1, '"');
  quoted += Printable(path);
  quoted += '"';
  return quoted;
}

// Makes `path` absolute and, when it exists, resolves its links.
std::string Absolute(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved)) return resolved;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return path;
  return p.lexically_normal().string();
}

// True when nothing is at `path` any more (not when it can't be told).
bool Gone(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// "1 track", "2 tracks": a count with its noun, singular for one.
std::string Counted(int64_t n, const std::string& noun) {
  return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

std::string Hours(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f h", seconds / 3600);
  return text;
}

// The catalogue at `place` as messages name it: a file's path, or a
// server's settings without the password.
std::string CatalogueName(const std::string& place) {
  return IsConnectionString(place) ? RedactedConnInfo(place) : Quoted(place);
}

// What the catalogue at `path` can't do, as one line for the user.
std::string CatalogueTrouble(const std::string& path, Problem problem, const std::string& error) {
  const std::string at = CatalogueName(path);
  switch (problem) {
    case Problem::kBusy:
      return "the catalogue " + at + " is in use by another program; try again when it is done";
    case Problem::kReadOnly:
      return "the catalogue " + at + " can be read but not written";
    case Problem::kDiskFull:
      return "the disk is full: nothing more can be written to the catalogue " + at +
             " (what it held is kept)";
    case Problem::kFileTooLarge:
      return "the catalogue " + at +
             " reached the file-size limit of this process (ulimit -f); what it held is kept";
    default:
      return Printable(error);
  }
}

// Says `failure` of the open catalogue at `path`; the exit status for it.
int CatalogueFailed(const std::string& path, const Status& failure) {
  Err("zv-catalog: " + CatalogueTrouble(path, ProblemOf(failure), failure.message()) + "\n");
  return kExitCatalogue;
}

// The catalogue's path; empty (with a line said) when there is none.
std::string CataloguePathOrSay(const EnvLookup& env) {
  std::string path = DefaultCataloguePath(env);
  if (path.empty()) {
    Err("zv-catalog: can't tell where the catalogue is (no home folder); set ZV_CATALOGUE to its "
        "path\n");
  }
  return path;
}

// The catalogue in a file or on a server, or a line said and null.
std::unique_ptr<Catalogue> OpenOrSay(const std::string& path, Catalogue::Mode mode) {
  StatusOr<std::unique_ptr<Catalogue>> catalogue = OpenCatalogue(path, mode);
  if (!catalogue.ok()) {
    Err("zv-catalog: " +
        CatalogueTrouble(path, ProblemOf(catalogue.status()), catalogue.status().message()) + "\n");
    return nullptr;
  }
  return std::move(catalogue).value();
}

// "; the catalogue "PATH" holds N tracks, H h" ("1 track"), or a line said
// and nothing.
std::optional<std::string> Holds(Catalogue* catalogue, const std::string& path) {
  int64_t tracks = 0;
  double seconds = 0;
  if (const Status counted = catalogue->Totals(&tracks, &seconds); !counted.ok()) {
    CatalogueFailed(path, counted);
    return std::nullopt;
  }
  return "; the catalogue " + CatalogueName(path) + " holds " + Counted(tracks, "track") + ", " +
         Hours(seconds);
}

// What an add found and did.
struct Tally {
  int added = 0, replaced = 0, unchanged = 0, skipped = 0, failed = 0, forgotten = 0;
};

// The regular files under `path` (itself when a file), resolved, each once;
// folders reached twice through links are walked once. What can't be read
// is said and counted as failed; what is neither a file nor a folder (a
// FIFO, a device) is said and counted as skipped.
void CollectFiles(const std::string& path, std::set<std::pair<dev_t, ino_t>>* folders,
                  std::set<std::string>* files, Tally* tally) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    Err("zv-catalog: can't read " + Quoted(path) + ": " + std::strerror(errno) + "\n");
    ++tally->failed;
    return;
  }
  if (S_ISREG(st.st_mode)) {
    files->insert(Absolute(path));
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    Err("zv-catalog: skipped " + Quoted(path) + ": it isn't a file or a folder\n");
    ++tally->skipped;
    return;
  }
  if (!folders->insert({st.st_dev, st.st_ino}).second) return;
  std::error_code ec;
  std::vector<std::string> entries;
  std::filesystem::directory_iterator it(path, ec), end;
  for (; !ec && it != end; it.increment(ec)) entries.push_back(it->path().string());
  if (ec) {
    Err("zv-catalog: can't read the folder " + Quoted(path) + ": " + ec.message() + "\n");
    ++tally->failed;
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) CollectFiles(entry, folders, files, tally);
}

// Whether there is a catalogue to open at `place` before anything is
// stored (a server is asked when opened).
bool Exists(const std::string& place) {
  struct stat st;
  return IsConnectionString(place) || stat(place.c_str(), &st) == 0;
}

// A file to decode and store: new, or changed since it was catalogued.
struct Job {
  std::string file, hash;
  bool known;  // the catalogue holds an older version of it
};

// The files among `files` that need decoding (all of them without a
// catalogue); the others are counted in *tally. False, with its line said,
// when the catalogue can't be read.
bool FindJobs(const std::string& cataloguePath, Catalogue* catalogue,
              const std::vector<std::string>& files, Tally* tally, std::vector<Job>* jobs) {
  for (const auto& file : files) {
    StatusOr<std::string> hashed = decode::ContentHash(file);
    if (!hashed.ok()) {
      Err("zv-catalog: can't read " + Quoted(file) + ": " + hashed.status().message() + "\n");
      ++tally->failed;
      continue;
    }
    const std::string& hash = *hashed;
    Track old;
    bool known = false;
    if (catalogue) {
      if (const Status looked = catalogue->FindByPath(file, &old, &known); !looked.ok()) {
        CatalogueFailed(cataloguePath, looked);
        return false;
      }
    }
    if (known && old.contentHash == hash) {
      ++tally->unchanged;
    } else {
      jobs->push_back({file, hash, known});
    }
  }
  return true;
}

// The jobs decoded and fingerprinted on worker threads a few files ahead of
// the one being stored, handed out in order. Main thread: Take and Finish.
class Analyses {
 public:
  // `progress`: a progress line on standard error (a terminal).
  Analyses(const std::vector<Job>& jobs, bool progress, Tally* tally)
      : jobs_(jobs), progress_(progress), tally_(tally), results_(jobs.size()) {
    for (size_t w = 0; w < std::min(workers_, jobs.size()); ++w) {
      threads_.emplace_back([this] { Work(); });
    }
  }
  ~Analyses() { Finish(); }
  Analyses(const Analyses&) = delete;
  Analyses& operator=(const Analyses&) = delete;

  // The analysis of job i, once a worker has it; a file skipped (a
  // failure) is said and counted.
  StatusOr<Analysis> Take(size_t i) {
    if (progress_) {
      Err("\r\x1b[K[" + std::to_string(i + 1) + "/" + std::to_string(jobs_.size()) + "] " +
          Printable(TitleFromFileName(jobs_[i].file)));
    }
    std::optional<StatusOr<Analysis>> taken;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return results_[i].has_value(); });
      taken = std::move(results_[i]);
      results_[i].reset();
      stored_ = i + 1;
    }
    cv_.notify_all();
    StatusOr<Analysis> a = std::move(*taken);
    if (!a.ok()) {
      ClearProgress();
      Err("zv-catalog: skipped " + Quoted(jobs_[i].file) + ": " + a.status().message() + "\n");
      ++tally_->skipped;
    }
    return a;
  }

  // Stops the workers (the jobs not started are left) and waits for them.
  void Finish() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  void ClearProgress() const {
    if (progress_) Err("\r\x1b[K");
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock,
               [&] { return stop_ || next_ >= jobs_.size() || next_ < stored_ + 2 * workers_; });
      if (stop_ || next_ >= jobs_.size()) return;
      const size_t i = next_++;
      lock.unlock();
      StatusOr<Analysis> a = AnalyseFile(jobs_[i].file, jobs_[i].hash);
      lock.lock();
      results_[i] = std::move(a);
      cv_.notify_all();
    }
  }

  const size_t workers_ = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  const std::vector<Job>& jobs_;
  const bool progress_;
  Tally* tally_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<StatusOr<Analysis>>> results_;
  size_t next_ = 0, stored_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Stores the analysed jobs in batches, one transaction each (up to
// kBatchTracks tracks or kBatchTime): a page of the index that several
// tracks change is written once per batch instead of once per track. A kill
// loses at most the batch being stored; what was committed before stays.
// The catalogue is made (*catalogue set) when the first track is to be
// stored. False, with its line said, when it can't be made or written.
bool StoreJobs(const std::string& cataloguePath, const std::vector<Job>& jobs,
               std::unique_ptr<Catalogue>* catalogue, Tally* tally) {
  constexpr int kBatchTracks = 32;
  constexpr auto kBatchTime = std::chrono::seconds(5);
  Analyses analyses(jobs, isatty(2), tally);
  for (size_t i = 0; i < jobs.size();) {
    StatusOr<Analysis> a = analyses.Take(i);
    if (!a.ok()) {
      ++i;
      continue;
    }
    if (!*catalogue) {
      *catalogue = OpenOrSay(cataloguePath, Catalogue::Mode::kUpdate);
      if (!*catalogue) {
        analyses.Finish();
        return false;
      }
    }
    int added = 0, replaced = 0;
    // The file named when the batch fails: the one that couldn't be
    // stored, or the batch's first when committing it failed.
    size_t failed = i;
    Catalogue* store = catalogue->get();
    const Status stored = store->InTransaction([&] {
      const auto start = std::chrono::steady_clock::now();
      for (int n = 1;; ++n) {
        if (Status put = store->Put(&a->track, a->landmarks, a->loudness); !put.ok()) {
          failed = i;
          return put;
        }
        ++(jobs[i].known ? replaced : added);
        if (++i == jobs.size() || n == kBatchTracks ||
            std::chrono::steady_clock::now() - start > kBatchTime) {
          return Status::Ok();
        }
        while (!(a = analyses.Take(i)).ok()) {
          if (++i == jobs.size()) return Status::Ok();
        }
      }
    });
    if (!stored.ok()) {
      analyses.ClearProgress();
      analyses.Finish();
      Err("zv-catalog: can't store " + Quoted(jobs[failed].file) + ": " +
          CatalogueTrouble(cataloguePath, ProblemOf(stored), stored.message()) + "\n");
      return false;
    }
    tally->added += added;
    tally->replaced += replaced;
  }
  analyses.Finish();
  analyses.ClearProgress();
  return true;
}

// Forgets the files catalogued under `folders` (named to add) that are no
// longer there. A folder none of whose catalogued files is there any more
// is more likely a drive that isn't mounted than a library deleted: its
// files are kept (prune forgets them when they are really gone). False,
// with its line said, when the catalogue can't be read or written.
bool ForgetGone(const std::string& cataloguePath, Catalogue* catalogue,
                const std::vector<std::string>& folders, Tally* tally) {
  std::vector<Track> tracks;
  if (const Status listed = catalogue->List(&tracks); !listed.ok()) {
    CatalogueFailed(cataloguePath, listed);
    return false;
  }
  for (const auto& f : folders) {
    const std::string folder = f == "/" ? f : f + "/";
    std::vector<std::string> gone;
    size_t under = 0;
    for (const auto& t : tracks) {
      if (t.path.compare(0, folder.size(), folder) != 0) continue;
      ++under;
      if (Gone(t.path)) gone.push_back(t.path);
    }
    if (gone.empty()) continue;
    if (gone.size() == under) {
      Err(under == 1
              ? "zv-catalog: the 1 file catalogued under " + Quoted(f) +
                    " isn't there; it was kept (zv-catalog prune forgets it)\n"
              : "zv-catalog: none of the " + std::to_string(under) + " files catalogued under " +
                    Quoted(f) + " is there; they were kept (zv-catalog prune forgets them)\n");
      continue;
    }
    for (const auto& path : gone) {
      bool removed = false;
      if (const Status forgot = catalogue->Remove(path, &removed); !forgot.ok()) {
        CatalogueFailed(cataloguePath, forgot);
        return false;
      }
      if (removed) ++tally->forgotten;
    }
  }
  return true;
}

int Add(const std::string& cataloguePath, const std::vector<std::string>& paths) {
  Tally tally;
  std::set<std::pair<dev_t, ino_t>> folders;
  std::set<std::string> fileSet;
  std::vector<std::string> namedFolders;
  for (const auto& path : paths) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) namedFolders.push_back(Absolute(path));
    CollectFiles(path, &folders, &fileSet, &tally);
  }
  // A missing catalogue is made only when there is something to put in it.
  std::unique_ptr<Catalogue> catalogue;
  if (Exists(cataloguePath)) {
    catalogue = OpenOrSay(cataloguePath, Catalogue::Mode::kUpdate);
    if (!catalogue) return kExitCatalogue;
  }
  const std::vector<std::string> files(fileSet.begin(), fileSet.end());
  std::vector<Job> jobs;
  if (!FindJobs(cataloguePath, catalogue.get(), files, &tally, &jobs)) return kExitCatalogue;
  if (!StoreJobs(cataloguePath, jobs, &catalogue, &tally)) return kExitCatalogue;
  if (catalogue && !namedFolders.empty() &&
      !ForgetGone(cataloguePath, catalogue.get(), namedFolders, &tally)) {
    return kExitCatalogue;
  }
  std::string holds = "; no catalogue was made at " + CatalogueName(cataloguePath);
  if (catalogue) {
    catalogue->Checkpoint();
    std::optional<std::string> held = Holds(catalogue.get(), cataloguePath);
    if (!held) return kExitCatalogue;
    holds = *held;
  }
  Out("added " + std::to_string(tally.added) + ", replaced " + std::to_string(tally.replaced) +
      ", unchanged " + std::to_string(tally.unchanged) + ", skipped " +
      std::to_string(tally.skipped) + ", failed " + std::to_string(tally.failed) + ", forgotten " +
      std::to_string(tally.forgotten) + holds + "\n");
  return tally.failed > 0 ? kExitSomeFailed : kExitDone;
}

int List(const std::string& cataloguePath) {
  std::unique_ptr<Catalogue> catalogue = OpenOrSay(cataloguePath, Catalogue::Mode::kRead);
  if (!catalogue) return kExitCatalogue;
  std::vector<Track> tracks;
  if (const Status listed = catalogue->List(&tracks); !listed.ok()) {
    return CatalogueFailed(cataloguePath, listed);
  }
  std::string text;
  for (const auto& t : tracks) {
    std::string genres;
    for (const auto& g : t.genres) genres += (genres.empty() ? "" : "; ") + g;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", t.duration);
    text += Printable(t.path) + "\t" + Printable(t.title) + "\t" + Printable(t.artist) + "\t" +
            Printable(t.isrc) + "\t" + Printable(genres) + "\t" + seconds +
            (Gone(t.path) ? "\tgone" : "") + "\n";
  }
  Out(text);
  return kExitDone;
}

// Opens an existing catalogue for a change (never makes one).
std::unique_ptr<Catalogue> OpenExisting(const std::string& cataloguePath) {
  struct stat st;
  if (!IsConnectionString(cataloguePath) && stat(cataloguePath.c_str(), &st) != 0) {
    Err("zv-catalog: there is no catalogue at " + Quoted(cataloguePath) + "\n");
    return nullptr;
  }
  // A server is asked first whether it holds one.
  if (IsConnectionString(cataloguePath) && !OpenOrSay(cataloguePath, Catalogue::Mode::kRead)) {
    return nullptr;
  }
  return OpenOrSay(cataloguePath, Catalogue::Mode::kUpdate);
}

int Remove(const std::string& cataloguePath, const std::vector<std::string>& paths) {
  std::unique_ptr<Catalogue> catalogue = OpenExisting(cataloguePath);
  if (!catalogue) return kExitCatalogue;
  std::vector<Track> tracks;
  if (const Status listed = catalogue->List(&tracks); !listed.ok()) {
    return CatalogueFailed(cataloguePath, listed);
  }
  int status = kExitDone, removed = 0;
  for (const auto& path : paths) {
    // The path as given, else as `list` writes it (escaped).
    std::vector<std::string> targets = {Absolute(path)};
    if (std::optional<std::string> bytes = Unescape(path); bytes && *bytes != path) {
      targets.push_back(Absolute(*bytes));
    }
    int here = 0;
    for (const std::string& target : targets) {
      const std::string folder = target == "/" ? target : target + "/";
      for (const auto& t : tracks) {
        if (t.path != target && t.path.compare(0, folder.size(), folder) != 0) continue;
        bool gone = false;
        if (const Status forgot = catalogue->Remove(t.path, &gone); !forgot.ok()) {
          return CatalogueFailed(cataloguePath, forgot);
        }
        if (gone) ++here;
      }
      if (here > 0) break;
    }
    if (here == 0) {
      Err("zv-catalog: " + Quoted(path) + " isn't in the catalogue\n");
      status = kExitSomeFailed;
    }
    removed += here;
  }
  catalogue->Checkpoint();
  const std::optional<std::string> holds = Holds(catalogue.get(), cataloguePath);
  if (!holds) return kExitCatalogue;
  Out("removed " + std::to_string(removed) + *holds + "\n");
  return status;
}

int Prune(const std::string& cataloguePath) {
  std::unique_ptr<Catalogue> catalogue = OpenExisting(cataloguePath);
  if (!catalogue) return kExitCatalogue;
  std::vector<Track> tracks;
  if (const Status listed = catalogue->List(&tracks); !listed.ok()) {
    return CatalogueFailed(cataloguePath, listed);
  }
  int forgotten = 0;
  for (const auto& t : tracks) {
    if (!Gone(t.path)) continue;
    bool removed = false;
    if (const Status forgot = catalogue->Remove(t.path, &removed); !forgot.ok()) {
      return CatalogueFailed(cataloguePath, forgot);
    }
    if (removed) ++forgotten;
  }
  catalogue->Checkpoint();
  const std::optional<std::string> holds = Holds(catalogue.get(), cataloguePath);
  if (!holds) return kExitCatalogue;
  Out("forgotten " + std::to_string(forgotten) + *holds + "\n");
  return kExitDone;
}

int Shard(const std::string& cataloguePath, const std::vector<std::string>& shards) {
  if (!IsConnectionString(cataloguePath)) {
    Err("zv-catalog: shard needs ZV_CATALOGUE to name the coordinator server (a connection "
        "string)\n");
    return kExitUsage;
  }
  for (const std::string& shard : shards) {
    if (!IsConnectionString(shard)) {
      Err("zv-catalog: a shard must be a connection string (postgresql://... or host=...)\n");
      return kExitUsage;
    }
  }
  if (const Status made = PgCatalogue::CreateSharded(cataloguePath, shards); !made.ok()) {
    Err("zv-catalog: " + CatalogueTrouble(cataloguePath, ProblemOf(made), made.message()) + "\n");
    return kExitCatalogue;
  }
  Out("made the catalogue " + CatalogueName(cataloguePath) + " with its index on " +
      std::to_string(shards.size()) + " shards\n");
  return kExitDone;
}

// Runs `command` on the catalogue in a file or on a server.
int RunOn(const std::string& place, const std::string& command,
          const std::vector<std::string>& rest) {
  if (command == "add") return Add(place, rest);
  if (command == "remove") return Remove(place, rest);
  if (command == "list") return List(place);
  return Prune(place);
}

}  // namespace

int RunCatalogueTool(const std::vector<std::string>& args, const EnvLookup& env) {
  decode::SilenceFfmpegLogging();  // failures are reported as our own lines
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    Out(kUsage);
    return kExitDone;
  }
  if (args.empty()) {
    Err(kUsage);
    return kExitUsage;
  }
  const std::string& command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  const bool known =
      ((command == "add" || command == "remove" || command == "shard") && !rest.empty()) ||
      ((command == "list" || command == "prune") && rest.empty());
  if (!known) {
    Err(kUsage);
    return kExitUsage;
  }
  const std::string place = CataloguePathOrSay(env);
  if (place.empty()) return kExitCatalogue;
  if (command == "shard") return Shard(place, rest);
  return RunOn(place, command, rest);
}

}  // namespace zv::catalogue
