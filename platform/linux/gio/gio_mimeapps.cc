#include "platform/linux/gio/gio_mimeapps.h"

#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/status.h"
#include "platform/linux/gio/gio_util.h"
#include "platform/runtime.h"

namespace zv::gio {
namespace {

constexpr char kDefaults[] = "Default Applications";
constexpr char kAdded[] = "Added Associations";
constexpr char kRemoved[] = "Removed Associations";

std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

bool Space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A key file that GLib loaded from text, or none.
OwnedKeyFile Load(const std::string& text, GError** error = nullptr) {
  OwnedKeyFile file(g_key_file_new());
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, error)) {
    return nullptr;
  }
  return file;
}

std::vector<std::string> StringList(GKeyFile* file, const char* group, const std::string& key) {
  std::vector<std::string> out;
  gchar** list = g_key_file_get_string_list(file, group, key.c_str(), nullptr, nullptr);
  for (gchar** item = list; item != nullptr && *item != nullptr; ++item) out.push_back(*item);
  g_strfreev(list);
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  for (const auto& x : list) {
    if (x == item) return true;
  }
  return false;
}

// A key file split into lines, each kept with its own line ending, and told
// apart the way GLib reads them (groups, keys, the rest).
class Lines {
 public:
  explicit Lines(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      Line line;
      if (end == std::string::npos) {
        line.text = text.substr(start);
        start = text.size();
      } else {
        line.text = text.substr(start, end - start);
        line.ending.push_back('\n');
        start = end + 1;
      }
      if (!line.ending.empty() && !line.text.empty() && line.text.back() == '\r') {
        line.text.pop_back();
        line.ending = "\r\n";
      }
      lines_.push_back(std::move(line));
    }
    newline_ = !lines_.empty() && lines_[0].ending == "\r\n" ? "\r\n" : "\n";
    Classify();
  }

  std::string Text() const {
    std::string out;
    for (const auto& line : lines_) out += line.text + line.ending;
    return out;
  }

  // Gives `key` in `group` the raw value `value`: its last line changes,
  // earlier lines of it go; a missing key goes after the group's last key,
  // a missing group at the end.
  void Set(const std::string& group, const std::string& key, const std::string& value) {
    const std::string text = key + "=" + value;
    auto found = Find(group, key);
    if (!found.empty()) {
      lines_[found.back()].text = text;
      found.pop_back();
      Erase(found);
      return;
    }
    std::optional<size_t> at;  // insert after this line
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].group != group) continue;
      if (lines_[i].isGroup) at = i;  // the last section of the group wins
      if (lines_[i].isKey && at) at = i;
    }
    if (at) {
      EnsureEnding(*at);
      lines_.insert(lines_.begin() + static_cast<long>(*at) + 1, NewLine(text));
    } else {
      if (!lines_.empty()) {
        EnsureEnding(lines_.size() - 1);
        if (!lines_.back().text.empty()) lines_.push_back(NewLine(""));
      }
      lines_.push_back(NewLine("[" + group + "]"));
      lines_.push_back(NewLine(text));
    }
    Classify();
  }

  void Remove(const std::string& group, const std::string& key) { Erase(Find(group, key)); }

  // The raw value of the last line of `key` in `group` ("" when none).
  std::string Raw(const std::string& group, const std::string& key) const {
    auto found = Find(group, key);
    return found.empty() ? "" : lines_[found.back()].value;
  }

  // The distinct keys of `group`, in file order.
  std::vector<std::string> Keys(const std::string& group) const {
    std::vector<std::string> keys;
    for (const auto& line : lines_) {
      if (line.isKey && line.group == group && !Contains(keys, line.key)) keys.push_back(line.key);
    }
    return keys;
  }

 private:
  struct Line {
    std::string text, ending;
    bool isGroup = false, isKey = false;
    std::string group, key, value;  // group the line is in; key and raw value of a key line
  };

  void Classify() {
    std::string group;
    for (auto& line : lines_) {
      line.isGroup = line.isKey = false;
      line.key.clear();
      line.value.clear();
      size_t s = 0;
      while (s < line.text.size() && Space(line.text[s])) ++s;
      const std::string rest = line.text.substr(s);
      if (rest.empty() || rest[0] == '#') {
        // a comment or a blank line
      } else if (rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close != std::string::npos) {
          group = rest.substr(1, close - 1);
          line.isGroup = true;
        }
      } else if (size_t eq = rest.find('='); eq != std::string::npos && eq > 0) {
        size_t keyEnd = eq;
        while (keyEnd > 0 && Space(rest[keyEnd - 1])) --keyEnd;
        size_t v = eq + 1;
        while (v < rest.size() && Space(rest[v])) ++v;
        line.isKey = true;
        line.key = rest.substr(0, keyEnd);
        line.value = rest.substr(v);
      }
      line.group = group;
    }
  }

  std::vector<size_t> Find(const std::string& group, const std::string& key) const {
    std::vector<size_t> found;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].isKey && lines_[i].group == group && lines_[i].key == key) found.push_back(i);
    }
    return found;
  }

  void Erase(const std::vector<size_t>& which) {
    for (auto it = which.rbegin(); it != which.rend(); ++it) {
      lines_.erase(lines_.begin() + static_cast<long>(*it));
    }
    Classify();
  }

  Line NewLine(const std::string& text) const {
    Line line;
    line.text = text;
    line.ending = newline_;
    return line;
  }

  // A line that gets a line after it needs its own line ending.
  void EnsureEnding(size_t i) {
    if (lines_[i].ending.empty()) lines_[i].ending = newline_;
  }

  std::vector<Line> lines_;
  std::string newline_;
};

// The items of a raw list value ("a;b\;c;"), still escaped, in order.
std::vector<std::string> RawItems(const std::string& raw) {
  std::vector<std::string> items;
  std::string item;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size()) {
      item += raw[i];
      item += raw[++i];
    } else if (raw[i] == ';') {
      items.push_back(item);
      item.clear();
    } else {
      item += raw[i];
    }
  }
  if (!item.empty()) items.push_back(item);
  return items;
}

std::string JoinItems(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += item + ";";
  return out;
}

// An ID that a key file holds as it is, with no escapes (inner spaces are
// fine; leading or trailing ones, separators and control characters not).
bool PlainId(const std::string& id) {
  if (id.empty() || id.front() == ' ' || id.back() == ' ') return false;
  for (unsigned char c : id) {
    if (c < ' ' || c == ';' || c == '\\' || c == 0x7f) return false;
  }
  return true;
}

std::string Errno(int error) { return std::strerror(error); }

// The user's configuration folder, made (0700, as GIO makes it) when missing.
StatusOr<std::string> EnsureFolder(const std::string& folder) {
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0) {
    return Status::Failed("can't create the folder " + Quoted(folder) + ": " + Errno(errno));
  }
  return folder;
}

// An exclusive flock on `path`, held while the object lives.
class FileLock {
 public:
  explicit FileLock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      status_ = Status::Failed("can't open the lock file " + Quoted(path) + ": " + Errno(errno));
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      status_ = Status::Failed("can't lock " + Quoted(path) + ": " + Errno(errno));
      return;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Whether the lock is held, or why not.
  const Status& status() const { return status_; }

 private:
  int fd_ = -1;
  Status status_;
};

// The whole file (*exists true), or "" for a missing file (*exists false).
StatusOr<std::string> ReadAll(const std::string& path, bool* exists) {
  *exists = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::string();
    return Status::Failed("can't read " + Quoted(path) + ": " + Errno(errno));
  }
  *exists = true;
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Status failure = Status::Failed("can't read " + Quoted(path) + ": " + Errno(errno));
      ::close(fd);
      return failure;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Replaces `path` with `text` in one step: a temporary file in the same
// folder with the old file's mode (and owner, where allowed), flushed to
// disk, renamed over it.
Status WriteAtomically(const std::string& path, const std::string& text, const struct stat* old) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string temp = folder + "/.mimeapps.list.XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    return Status::Failed("can't create a file in " + Quoted(folder) + ": " + Errno(errno));
  }
  auto fail = [&](const std::string& what) {
    Status failure = Status::Failed(what + ": " + Errno(errno));
    ::close(fd);
    ::unlink(temp.c_str());
    return failure;
  };
  if (::fchmod(fd, old != nullptr ? (old->st_mode & 07777) : 0600) != 0) {
    return fail("can't set the mode of " + Quoted(temp));
  }
  if (old != nullptr && (old->st_uid != ::geteuid() || old->st_gid != ::getegid())) {
    [[maybe_unused]] int ignored = ::fchown(fd, old->st_uid, old->st_gid);  // best effort
  }
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("can't write " + Quoted(temp));
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("can't write " + Quoted(temp) + " to disk");
  if (::close(fd) != 0) {
    Status failure = Status::Failed("can't write " + Quoted(temp) + ": " + Errno(errno));
    ::unlink(temp.c_str());
    return failure;
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Status failure = Status::Failed("can't replace " + Quoted(path) + ": " + Errno(errno));
    ::unlink(temp.c_str());
    return failure;
  }
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);  // the rename itself reaches the disk
    ::close(dir);
  }
  return Status::Ok();
}

// The desktop-specific lists in the user's configuration folder, in the
// order GIO reads them (before mimeapps.list).
std::vector<std::string> DesktopLists(const std::string& folder) {
  std::vector<std::string> lists;
  const auto desktops = platform::GetRuntime().GetEnv("XDG_CURRENT_DESKTOP");
  if (!desktops) return lists;
  OwnedChars lower(g_ascii_strdown(desktops->c_str(), -1));
  gchar** names = g_strsplit(lower.get(), G_SEARCHPATH_SEPARATOR_S, -1);
  for (gchar** name = names; *name != nullptr; ++name) {
    if (**name != '\0') lists.push_back(folder + "/" + *name + "-mimeapps.list");
  }
  g_strfreev(names);
  return lists;
}

// Who opens `type` by the user's lists, as GIO's lookup reads them: the
// defaults of `type` and its aliases from each list in order, the first
// installed one.
struct UserDefault {
  std::string id;    // "" when the lists name no installed application
  std::string list;  // the list that named it
};
UserDefault ReadUserDefault(const std::vector<std::string>& lists, const std::string& type) {
  for (const std::string& path : lists) {
    OwnedKeyFile file(g_key_file_new());
    if (!g_key_file_load_from_file(file.get(), path.c_str(), G_KEY_FILE_NONE, nullptr)) continue;
    gchar** keys = g_key_file_get_keys(file.get(), kDefaults, nullptr, nullptr);
    std::vector<std::string> ids;
    for (gchar** key = keys; key != nullptr && *key != nullptr; ++key) {
      if (type != *key && !g_content_type_equals(type.c_str(), *key)) continue;
      for (const auto& id : StringList(file.get(), kDefaults, *key)) {
        if (!Contains(ids, id)) ids.push_back(id);
      }
    }
    g_strfreev(keys);
    for (const auto& id : ids) {
      Owned<GDesktopAppInfo> info(g_desktop_app_info_new(id.c_str()));
      if (info) return UserDefault{id, path};
    }
  }
  return {};
}

}  // namespace

std::optional<BadLine> FindBadLine(const std::string& text) {
  GError* raw = nullptr;
  if (Load(text, &raw)) return std::nullopt;
  OwnedError error(raw);
  // GLib stops at the first line it can't read, so a prefix of the file
  // loads exactly when it ends before that line: search for it.
  std::vector<size_t> ends;  // end of each line (past its '\n')
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') ends.push_back(i + 1);
  }
  if (ends.empty() || ends.back() != text.size()) ends.push_back(text.size());
  size_t good = 0, bad = ends.size();  // lines [0, good) load; [0, bad) don't
  while (bad - good > 1) {
    const size_t mid = (good + bad) / 2;
    if (Load(text.substr(0, ends[mid - 1]))) {
      good = mid;
    } else {
      bad = mid;
    }
  }
  return BadLine{bad, Text(error ? error->message : nullptr)};
}

std::string WithDefault(const std::string& text, const std::string& type, const std::string& id) {
  OwnedKeyFile file = Load(text);
  if (!file) return text;
  Lines lines(text);

  OwnedChars old(g_key_file_get_string(file.get(), kDefaults, type.c_str(), nullptr));
  const bool changed = Text(old.get()) != id;
  if (changed) lines.Set(kDefaults, type, id);
  for (const auto& key : lines.Keys(kDefaults)) {
    if (key == type || !g_content_type_equals(key.c_str(), type.c_str())) continue;
    OwnedChars value(g_key_file_get_string(file.get(), kDefaults, key.c_str(), nullptr));
    if (Text(value.get()) != id) lines.Set(kDefaults, key, id);
  }

  if (changed && !Contains(StringList(file.get(), kAdded, type), id)) {
    auto items = RawItems(lines.Raw(kAdded, type));
    items.push_back(id);
    lines.Set(kAdded, type, JoinItems(items));
  }

  if (Contains(StringList(file.get(), kRemoved, type), id)) {
    std::vector<std::string> kept;
    for (const auto& item : RawItems(lines.Raw(kRemoved, type))) {
      if (item != id) kept.push_back(item);
    }
    if (kept.empty()) {
      lines.Remove(kRemoved, type);
    } else {
      lines.Set(kRemoved, type, JoinItems(kept));
    }
  }
  return lines.Text();
}

std::optional<platform::Error> SetUserDefaults(const std::vector<std::string>& types,
                                               const std::string& id) {
  std::string all;
  for (const auto& type : types) all += (all.empty() ? "" : ", ") + type;
  const std::string context = "can't make " + id + " the default for " + all + ": ";
  // The platform's error for a failure here (the interface the tools call
  // defines it).
  auto failure = [&](const std::string& problem) { return platform::Error{-1, context + problem}; };
  if (!PlainId(id)) return failure("its desktop-file ID can't be written in mimeapps.list");

  const StatusOr<std::string> folder = EnsureFolder(Text(g_get_user_config_dir()));
  if (!folder.ok()) return failure(folder.status().message());
  FileLock lock(*folder + "/.mimeapps.list.lock");
  if (!lock.status().ok()) return failure(lock.status().message());

  // A linked list is changed where it lives (the link stays).
  std::string path = *folder + "/mimeapps.list";
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return failure(Quoted(path) + " is a link to a missing file");
    path = real;
    std::free(real);
  }

  bool exists = false;
  StatusOr<std::string> read = ReadAll(path, &exists);
  if (!read.ok()) return failure(read.status().message());
  const std::string& before = *read;
  if (auto bad = FindBadLine(before)) {
    return failure("line " + std::to_string(bad->number) + " of " + Quoted(path) +
                   " can't be read (" + bad->reason + "); the file was left as it was");
  }
  std::string after = before;
  for (const auto& type : types) after = WithDefault(after, type, id);
  if (after != before) {
    const bool haveOld = exists && ::stat(path.c_str(), &st) == 0;
    const Status written = WriteAtomically(path, after, haveOld ? &st : nullptr);
    if (!written.ok()) return failure(written.message());
  }

  // Read back from disk, still under the lock: what GIO's lookup makes of
  // the user's lists now.
  std::vector<std::string> lists = DesktopLists(*folder);
  lists.push_back(*folder + "/mimeapps.list");
  for (const auto& type : types) {
    const UserDefault now = ReadUserDefault(lists, type);
    if (now.id == id) continue;
    if (now.list != lists.back() && !now.list.empty()) {
      OwnedKeyFile file(g_key_file_new());
      std::string value = now.id;
      if (g_key_file_load_from_file(file.get(), now.list.c_str(), G_KEY_FILE_NONE, nullptr)) {
        OwnedChars raw(g_key_file_get_value(file.get(), kDefaults, type.c_str(), nullptr));
        if (raw) value = raw.get();
      }
      return platform::Error{-1, "the change didn't take effect: " + now.list +
                                     " overrides it and makes " + value + " the default for " +
                                     type};
    }
    const std::string opener = now.id.empty() ? "no application" : now.id;
    return platform::Error{-1, "the change didn't take effect: " + opener +
                                   " is still the default for " + type + " in " + path};
  }
  return std::nullopt;
}

}  // namespace zv::gio
