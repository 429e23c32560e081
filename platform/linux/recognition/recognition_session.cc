#include "platform/linux/recognition/recognition_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "catalogue/open.h"
#include "fingerprint/matcher/matcher.h"
#include "platform/linux/recognition/recognition_signature.h"
#include "platform/runtime.h"

namespace zv::platform {
namespace {

constexpr const char* kHowToAdd = "zv-catalog add MUSIC-FOLDER";

// The track to answer with: the best one found, or, when its file is gone,
// the first of the same music's other files (result.sameRecording) that is
// still there. *known false when none of them is catalogued any more.
Status PickTrack(catalogue::Catalogue* catalogue, const fingerprint::MatchResult& result,
                 catalogue::Track* track, bool* known) {
  std::vector<int64_t> ids = {result.track};
  ids.insert(ids.end(), result.sameRecording.begin(), result.sameRecording.end());
  *known = false;
  for (int64_t id : ids) {
    catalogue::Track candidate;
    bool found = false;
    ZV_RETURN_IF_ERROR(catalogue->FindById(id, &candidate, &found));
    if (!found) continue;
    const bool there = access(candidate.path.c_str(), F_OK) == 0;
    if (!*known || there) *track = std::move(candidate);
    *known = true;
    if (there) break;
  }
  return Status::Ok();
}

// The match answer for `track`.
Match MatchOf(const catalogue::Track& track, const fingerprint::MatchResult& result) {
  MatchedMediaItem item;
  item.title = track.title;
  if (!track.artist.empty()) item.artist = track.artist;
  if (!track.isrc.empty()) item.isrc = track.isrc;
  item.appleMusicURL = FileUrl(track.path);
  item.frequencySkew =
      std::fabs(result.skew) < kSkewResolution ? 0.0f : static_cast<float>(result.skew);
  item.genres = track.genres;
  item.confidence = static_cast<float>(result.confidence);
  Match match;
  match.mediaItems.push_back(std::move(item));
  return match;
}

// The error of a catalogue on a database server: every failure is an error
// of its kind, never an answer from part of the catalogue.
Error ServerFailure(catalogue::Problem problem, const std::string& error) {
  int64_t code = kCatalogueUnreadable;
  switch (problem) {
    case catalogue::Problem::kMissing:
      code = kCatalogueMissing;
      break;
    case catalogue::Problem::kUnreachable:
      code = kCatalogueUnreachable;
      break;
    case catalogue::Problem::kAuthRefused:
      code = kCatalogueRefused;
      break;
    case catalogue::Problem::kTimedOut:
      code = kCatalogueTimedOut;
      break;
    default:
      break;
  }
  return Error{code, error};
}

// The error of a catalogue file. Only a catalogue that isn't one (or is
// damaged) is worth making anew; a locked or unreadable one is not.
Error FileFailure(catalogue::Problem problem, std::string error) {
  if (problem == catalogue::Problem::kNotCatalogue) {
    error += "; check it, or make a new one with: " + std::string(kHowToAdd);
  }
  return Error{kCatalogueUnreadable, error};
}

// Works out the answer; touches nothing but its arguments.
void Answer(SessionDelegate* delegate, std::shared_ptr<const FingerprintSignature> signature,
            const std::string& path) {
  if (!signature) {
    delegate->DidNotFindMatch(Error{kSignatureUnusable, "the signature isn't a fingerprint"});
    return;
  }
  const bool server = catalogue::IsConnectionString(path);
  if (!server && path.empty()) {
    delegate->DidNotFindMatch(Error{kCatalogueMissing,
                                    "can't tell where the music catalogue is (no home folder); "
                                    "set ZV_CATALOGUE to its path"});
    return;
  }
  struct stat st;
  if (!server && stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    delegate->DidNotFindMatch(Error{kCatalogueMissing, "there is no music catalogue at " + path +
                                                           "; make one with: " + kHowToAdd});
    return;
  }
  auto fail = [&](const Status& failure) {
    const catalogue::Problem problem = catalogue::ProblemOf(failure);
    const std::string& error = failure.message();
    delegate->DidNotFindMatch(server ? ServerFailure(problem, error) : FileFailure(problem, error));
  };
  StatusOr<std::unique_ptr<catalogue::Catalogue>> opened =
      catalogue::OpenCatalogue(path, catalogue::Catalogue::Mode::kRead);
  if (!opened.ok()) return fail(opened.status());
  std::unique_ptr<catalogue::Catalogue> catalogue = std::move(opened).value();
  fingerprint::MatchResult result;
  Status searched = fingerprint::Identify(catalogue.get(), signature->query(), &result);
  catalogue::Track track;
  bool known = false;
  if (searched.ok() && result.found) searched = PickTrack(catalogue.get(), result, &track, &known);
  // The catalogue is closed before answering: the process may end as soon
  // as the answer is in.
  catalogue.reset();
  if (!searched.ok()) return fail(searched);
  if (known) {
    delegate->DidFindMatch(MatchOf(track, result));
  } else {
    delegate->DidNotFindMatch(std::nullopt);
  }
}

// The search runs on a thread of its own, so that the main thread keeps
// its run-loop slices (and its deadline) while the catalogue is read.
class CatalogueSession : public Session {
 public:
  explicit CatalogueSession(std::string path) : path_(std::move(path)) {}

  // Joins the search thread: it has answered (see the interface), so all it
  // has left is its own end, where the libraries it used (the database
  // client's security libraries among them) free their per-thread state.
  // The process must not run its exit handlers, which free the same
  // libraries' state, at the same time.
  ~CatalogueSession() override {
    if (search_.joinable()) search_.join();
  }

  void SetDelegate(SessionDelegate* delegate) override { delegate_ = delegate; }

  void MatchSignature(std::shared_ptr<const Signature> signature) override {
    SessionDelegate* delegate = delegate_;
    if (!delegate) return;
    if (search_.joinable()) search_.join();  // one search at a time
    auto ours = std::dynamic_pointer_cast<const FingerprintSignature>(signature);
    std::string path = path_;
    try {
      search_ = std::thread([delegate, ours, path] {
        try {
          Answer(delegate, ours, path);
        } catch (const std::bad_alloc&) {
          delegate->DidNotFindMatch(Error{kCatalogueUnreadable, "out of memory"});
        }
        GetRuntime().WakeMainLoop();  // the answer is in: end the main thread's wait slice
      });
    } catch (const std::system_error& e) {
      delegate->DidNotFindMatch(
          Error{kCatalogueUnreadable, std::string("can't start the search: ") + e.what()});
    }
  }

 private:
  std::string path_;
  SessionDelegate* delegate_ = nullptr;
  std::thread search_;
};

}  // namespace

std::string FileUrl(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      url += static_cast<char>(c);
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

std::unique_ptr<Session> MakeCatalogueSession(const std::string& cataloguePath) {
  return std::make_unique<CatalogueSession>(cataloguePath);
}

std::unique_ptr<Session> MakeSession() {
  return MakeCatalogueSession(catalogue::DefaultCataloguePath(
      [](const std::string& name) { return GetRuntime().GetEnv(name); }));
}

bool SystemReportsConfidence() { return true; }

}  // namespace zv::platform
