/*
 * Runs the command line that adds to, lists and removes from the catalogue of fingerprinted
 * tracks. RunCatalogTool checks the arguments and hands them to Add, List or Remove, each of which
 * opens the catalogue itself and returns the exit status. Add collects files, drops those whose
 * content hash is already stored for their path, has worker threads analyse the rest and stores
 * the results from the calling thread. Paths are resolved the same way when adding and removing,
 * so a file is found again under the path it was stored with. Results go to descriptor 1, messages
 * and progress to descriptor 2.
 */
#include "fingerprint/catalog_tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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
#include <thread>
#include <utility>

extern "C" {
#include <libavutil/log.h>
}

#include "common/fdio.h"
#include "fingerprint/audio_decoder.h"
#include "fingerprint/catalogue.h"
#include "fingerprint/indexer.h"

namespace zv::fingerprint {
namespace {

// Scripts see these values and kUsage spells them out, so the two have to change together.
constexpr int kExitDone = 0;
constexpr int kExitSomeFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCatalogue = 3;

constexpr const char* kUsage =
    "usage: zv-catalog add PATH...     add music files and folders (recursively)\n"
    "       zv-catalog list            list the catalogue: path, title, artist, ISRC,\n"
    "                                  genres, seconds (tab-separated)\n"
    "       zv-catalog remove PATH...  remove files, or every file under a folder\n"
    "       zv-catalog --help\n"
    "The catalogue is $ZV_CATALOGUE when set, else $XDG_DATA_HOME/zv/catalogue.sqlite\n"
    "(~/.local/share/zv/catalogue.sqlite without XDG_DATA_HOME).\n"
    "Exit status: 0 done (files that aren't audio are skipped), 1 some path was missing,\n"
    "unreadable, couldn't be stored or wasn't in the catalogue, 2 bad command line,\n"
    "3 the catalogue can't be opened or written.\n";

void Out(const std::string& text) { WriteAll(1, text); }
void Err(const std::string& text) { WriteAll(2, text); }

// Makes `path` absolute and, when it exists, resolves its links.
std::string Absolute(const std::string& path) {
  char resolved[PATH_MAX];
  // Fails for a path that no longer exists; the fallback below only tidies the text, so a deleted
  // file can still be named to Remove, but links in its path stay unresolved.
  if (realpath(path.c_str(), resolved)) return resolved;
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return path;
  return p.lexically_normal().string();
}

// The regular files under `path` (itself when a file), resolved, each once;
// folders reached twice through links are walked once.
void CollectFiles(const std::string& path, std::set<std::pair<dev_t, ino_t>>* folders,
                  std::set<std::string>* files) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    files->insert(Absolute(path));
    return;
  }
  // Device and inode identify a folder whatever path led to it; recording it before descending
  // also ends the recursion when a link points back to a parent.
  if (!S_ISDIR(st.st_mode) || !folders->insert({st.st_dev, st.st_ino}).second) return;
  std::error_code ec;
  std::vector<std::string> entries;
  for (std::filesystem::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path().string());
  }
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) CollectFiles(entry, folders, files);
}

// Turns tabs and line breaks into spaces, so a tag or file name containing them can't split a row
// or shift the columns of the list.
std::string Clean(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

// For example, 5400 seconds give "1.50 h".
std::string Hours(double seconds) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f h", seconds / 3600);
  return text;
}

// Returns null once the reason has been printed, so callers only have to return kExitCatalogue.
std::unique_ptr<Catalogue> OpenOrSay(Catalogue::Mode mode) {
  std::string error;
  std::unique_ptr<Catalogue> catalogue = Catalogue::Open(DefaultCataloguePath(), mode, &error);
  if (!catalogue) Err("zv-catalog: " + error + "\n");
  return catalogue;
}

int Add(const std::vector<std::string>& paths) {
  int status = kExitDone;
  // Shared by all arguments, so overlapping ones such as a folder and its subfolder yield each
  // file once.
  std::set<std::pair<dev_t, ino_t>> folders;
  std::set<std::string> fileSet;
  for (const auto& path : paths) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
      Err("zv-catalog: can't read \"" + path + "\": " + std::strerror(errno) + "\n");
      status = kExitSomeFailed;
      continue;
    }
    CollectFiles(path, &folders, &fileSet);
  }
  std::unique_ptr<Catalogue> catalogue = OpenOrSay(Catalogue::Mode::kUpdate);
  if (!catalogue) return kExitCatalogue;

  // Progress lines use terminal escapes, so they are left out when stderr goes to a file or pipe.
  const bool progress = isatty(2);
  const std::vector<std::string> files(fileSet.begin(), fileSet.end());
  int added = 0, replaced = 0, unchanged = 0, skipped = 0, failed = 0;
  auto clearProgress = [&] {
    if (progress) Err("\r\x1b[K");
  };
  // What needs decoding: files that are new or changed.
  struct Job {
    std::string file, hash;
    bool known;
  };
  std::vector<Job> jobs;
  for (const auto& file : files) {
    std::string reason;
    std::string hash = ContentHash(file, &reason);
    if (hash.empty()) {
      Err("zv-catalog: can't read \"" + file + "\": " + reason + "\n");
      ++failed;
      continue;
    }
    Track old;
    bool known = false;
    if (!catalogue->FindByPath(file, &old, &known, &reason)) {
      Err("zv-catalog: " + reason + "\n");
      return kExitCatalogue;
    }
    // Only content decides: a touched file with the same bytes is not decoded again.
    if (known && old.contentHash == hash) {
      ++unchanged;
    } else {
      jobs.push_back({file, hash, known});
    }
  }

  // Decoded and fingerprinted on worker threads a few files ahead, stored
  // here in order.
  std::mutex mu;
  std::condition_variable cv;
  // Sized once before the threads start, so slots never move. A worker fills slot i and the
  // storing loop empties it, both under mu.
  std::vector<std::optional<Analysis>> results(jobs.size());
  size_t next = 0, stored = 0;
  bool stop = false;
  // hardware_concurrency may return 0 when unknown, which becomes one worker; 16 cores give 4.
  const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
  auto work = [&] {
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
      // Limits how far the workers run ahead, and so how many analyses wait in memory: with 4
      // workers and nothing stored, jobs 0 to 7 may start, and job 8 only once stored is 1.
      cv.wait(lock, [&] { return stop || next >= jobs.size() || next < stored + 2 * workers; });
      if (stop || next >= jobs.size()) return;
      const size_t i = next++;
      // Index i was claimed under the lock, so no other worker has it; jobs no longer changes, so
      // it can be read unlocked while the slow analysis runs.
      lock.unlock();
      Analysis a = AnalyseFile(jobs[i].file, jobs[i].hash);
      lock.lock();
      results[i] = std::move(a);
      cv.notify_all();
    }
  };
  std::vector<std::thread> threads;
  for (size_t w = 0; w < std::min(workers, jobs.size()); ++w) threads.emplace_back(work);
  // Has to run on each way out once threads exist, since destroying a joinable std::thread
  // terminates the process. Setting stop under mu keeps a worker from missing it between its check
  // and its wait. A worker in the middle of a file completes that file first.
  auto finish = [&] {
    {
      std::lock_guard<std::mutex> lock(mu);
      stop = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    threads.clear();
  };
  for (size_t i = 0; i < jobs.size(); ++i) {
    if (progress) {
      Err("\r\x1b[K[" + std::to_string(i + 1) + "/" + std::to_string(jobs.size()) + "] " +
          TitleFromFileName(jobs[i].file));
    }
    Analysis a;
    {
      std::unique_lock<std::mutex> lock(mu);
      // Waits for this very job; later ones that are ready sooner stay in their slots, so storing
      // follows the sorted path order.
      cv.wait(lock, [&] { return results[i].has_value(); });
      a = std::move(*results[i]);
      results[i].reset();
      // Moved on before Put, so workers can start another file while this one is being stored.
      stored = i + 1;
    }
    cv.notify_all();
    if (a.outcome == AddOutcome::kSkipped) {
      clearProgress();
      Err("zv-catalog: skipped \"" + jobs[i].file + "\": " + a.reason + "\n");
      ++skipped;
      continue;
    }
    std::string reason;
    if (!catalogue->Put(&a.track, a.landmarks, a.loudness, &reason)) {
      clearProgress();
      Err("zv-catalog: can't store \"" + jobs[i].file + "\" in the catalogue: " + reason + "\n");
      finish();
      return kExitCatalogue;
    }
    ++(jobs[i].known ? replaced : added);
  }
  finish();
  clearProgress();
  // Skipped files leave the status alone; only missing paths and files that couldn't be hashed
  // change it.
  if (failed > 0) status = kExitSomeFailed;
  int64_t tracks = 0;
  double seconds = 0;
  std::string error;
  if (!catalogue->Totals(&tracks, &seconds, &error)) {
    Err("zv-catalog: " + error + "\n");
    return kExitCatalogue;
  }
  Out("added " + std::to_string(added) + ", replaced " + std::to_string(replaced) + ", unchanged " +
      std::to_string(unchanged) + ", skipped " + std::to_string(skipped) + ", failed " +
      std::to_string(failed) + "; the catalogue holds " + std::to_string(tracks) + " tracks, " +
      Hours(seconds) + "\n");
  return status;
}

int List() {
  std::unique_ptr<Catalogue> catalogue = OpenOrSay(Catalogue::Mode::kRead);
  if (!catalogue) return kExitCatalogue;
  std::vector<Track> tracks;
  std::string error;
  if (!catalogue->List(&tracks, &error)) {
    Err("zv-catalog: " + error + "\n");
    return kExitCatalogue;
  }
  std::string text;
  for (const auto& t : tracks) {
    std::string genres;
    for (const auto& g : t.genres) genres += (genres.empty() ? "" : "; ") + g;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", t.duration);
    text += Clean(t.path) + "\t" + Clean(t.title) + "\t" + Clean(t.artist) + "\t" + Clean(t.isrc) +
            "\t" + Clean(genres) + "\t" + seconds + "\n";
  }
  Out(text);
  return kExitDone;
}

int Remove(const std::vector<std::string>& paths) {
  std::unique_ptr<Catalogue> catalogue = OpenOrSay(Catalogue::Mode::kUpdate);
  if (!catalogue) return kExitCatalogue;
  std::vector<Track> tracks;
  std::string error;
  if (!catalogue->List(&tracks, &error)) {
    Err("zv-catalog: " + error + "\n");
    return kExitCatalogue;
  }
  int status = kExitDone, removed = 0;
  for (const auto& path : paths) {
    const std::string target = Absolute(path);
    // The trailing slash keeps "/music/a" from matching "/music/ab/x.flac". The root stays as it
    // is, because "//" would be a prefix of no resolved path.
    const std::string folder = target == "/" ? target : target + "/";
    int here = 0;
    for (const auto& t : tracks) {
      if (t.path != target && t.path.compare(0, folder.size(), folder) != 0) continue;
      // The track list isn't read again between arguments, so a track matched by two of them
      // reaches Remove twice; only calls that set gone are counted.
      bool gone = false;
      if (!catalogue->Remove(t.path, &gone, &error)) {
        Err("zv-catalog: " + error + "\n");
        return kExitCatalogue;
      }
      if (gone) ++here;
    }
    if (here == 0) {
      Err("zv-catalog: \"" + path + "\" isn't in the catalogue\n");
      status = kExitSomeFailed;
    }
    removed += here;
  }
  Out("removed " + std::to_string(removed) + "\n");
  return status;
}

}  // namespace

int RunCatalogTool(const std::vector<std::string>& args) {
  av_log_set_level(AV_LOG_QUIET);  // failures are reported as our own lines
  // Help that was asked for goes to stdout with status 0, while the same text after a bad command
  // line goes to stderr with status 2.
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
  // A command with missing or surplus arguments matches none of these and falls through to the
  // usage text.
  if (command == "add" && !rest.empty()) return Add(rest);
  if (command == "remove" && !rest.empty()) return Remove(rest);
  if (command == "list" && rest.empty()) return List();
  Err(kUsage);
  return kExitUsage;
}

}  // namespace zv::fingerprint
