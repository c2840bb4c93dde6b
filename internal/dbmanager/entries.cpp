#include "internal/dbmanager/entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "internal/platform/fs/file.h"
#include "internal/platform/fs/unique_fd.h"
#include "internal/platform/json/writer.h"
#include "internal/platform/text/ascii.h"
#include "internal/platform/text/quote.h"

namespace zelvora::dbmanager {
namespace {

using Json = nlohmann::json;

// What the reader may say after "; expected ": its own token names, never
// text from the file.
constexpr std::string_view kTokenNames[] = {
    "<uninitialized>", "true literal", "false literal", "null literal", "string literal",
    "number literal", "'['", "'{'", "']'", "'}'", "':'", "','", "<parse error>", "end of input",
    "'[', '{', or a literal", "unknown token",
};

std::string SyntaxErrorText(std::string_view what) {
  // what() starts with "[json.exception.parse_error.101] ", then the line,
  // the column and the reason; a lexer failure adds "; last read: '<the
  // text read>'", which may be half a password, and may end with
  // "; expected <token>".
  if (auto pos = what.find("] "); pos != std::string_view::npos) what.remove_prefix(pos + 2);
  auto excerpt = what.find("; last read: '");
  if (excerpt == std::string_view::npos) return std::string(what);
  std::string out(what.substr(0, excerpt));
  for (std::string_view name : kTokenNames) {
    std::string tail = "'; expected " + std::string(name);
    if (what.size() >= excerpt + tail.size() && what.substr(what.size() - tail.size()) == tail) {
      out += tail.substr(1);
      break;
    }
  }
  return out;
}

// The system's text for an errno value, in lower case as the rest of an error
// line is ("permission denied", "no such file or directory").
std::string reason(int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

// Builds the entry list from parser events. nlohmann's DOM cannot be used:
// it would either sort keys or keep a repeated key at its first position, and
// the later of two equal keys has to win.
class EntriesHandler {
 public:
  // The list, valid once parsing succeeded.
  EntryList Take() { return std::move(result_); }
  // Set when parsing stopped on an error.
  const std::string& Error() const { return error_; }

  bool null() { return scalar("null"); }
  bool boolean(bool) { return scalar("a boolean"); }
  bool number_integer(Json::number_integer_t) { return scalar("a number"); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar("a number"); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar("a number"); }
  bool binary(Json::binary_t&) { return scalar("a binary value"); }

  bool string(Json::string_t& s) {
    if (depth_ == kInEntry && field_ != nullptr) {
      *field_ = std::move(s);
      field_ = nullptr;
      return true;
    }
    return scalar("a string");
  }

  bool start_object(std::size_t) {
    if (depth_ == kTop) return fail("the top level must be an array or null, not an object");
    if (depth_ == kInList) result_.list.emplace_back();
    if (depth_ == kInEntry && field_ != nullptr) return wrongField("an object");
    ++depth_;
    return true;
  }

  bool key(Json::string_t& k) {
    if (depth_ != kInEntry) return true;  // inside a value that is being skipped
    keyName_ = k;
    field_ = nullptr;
    if (text::EqualFoldASCII(k, "driver")) field_ = &result_.list.back().Driver;
    if (text::EqualFoldASCII(k, "url")) field_ = &result_.list.back().URL;
    return true;
  }

  bool end_object() {
    --depth_;
    return true;
  }

  bool start_array(std::size_t) {
    if (depth_ == kInList) return wrongElement("an array");
    if (depth_ == kInEntry && field_ != nullptr) return wrongField("an array");
    ++depth_;
    return true;
  }

  bool end_array() {
    --depth_;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return fail(SyntaxErrorText(ex.what()));
  }

 private:
  // Nesting levels that matter; anything deeper belongs to an ignored key.
  static constexpr int kTop = 0;
  static constexpr int kInList = 1;
  static constexpr int kInEntry = 2;

  // `kind` names the value with its article: "null", "a number".
  bool scalar(std::string_view kind) {
    if (depth_ == kTop) {
      if (kind == "null") {
        result_.wasNull = true;
        return true;
      }
      return fail(fmt::format("the top level must be an array or null, not {}", kind));
    }
    if (depth_ == kInList) return wrongElement(kind);
    if (depth_ == kInEntry && field_ != nullptr) return wrongField(kind);
    return true;  // the value of an ignored key
  }

  bool wrongElement(std::string_view what) {
    return fail(fmt::format("entry {} must be an object, not {}", result_.list.size() + 1, what));
  }

  bool wrongField(std::string_view what) {
    return fail(
        fmt::format("entry {}: {} must be a string, not {}", result_.list.size(), text::Quote(keyName_), what));
  }

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  EntryList result_;
  int depth_ = kTop;
  std::string* field_ = nullptr;  // where the value after the current key goes, if anywhere
  std::string keyName_;           // the current key as written, for errors
  std::string error_;
};

std::string parentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates `dir` and its missing ancestors with mode 0755 (less the umask).
Status mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Errf("mkdir {}: {}", dir, reason(ENOTDIR));
  }
  std::string parent = parentDir(dir);
  if (parent != dir && parent != ".") {
    if (auto made = mkdirAll(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    // Another process may have created it since the stat above.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Errf("mkdir {}: {}", dir, reason(err));
  }
  return {};
}

// Follows symbolic links at the last component of `path`, so that the file
// they lead to is replaced and the links stay. A link to a file that does not
// exist yet leads to where that file will be created.
Result<std::string> resolveLinks(const std::string& path) {
  constexpr int kMaxHops = 40;  // as the kernel allows when opening
  std::string current = path;
  for (int hop = 0; hop < kMaxHops; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return Errf("lstat {}: {}", current, reason(errno));
    }
    if (!S_ISLNK(st.st_mode)) return current;
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return Errf("readlink {}: {}", current, reason(errno));
    if (static_cast<size_t>(n) >= target.size()) return Errf("readlink {}: link changed while reading", current);
    target.resize(static_cast<size_t>(n));
    if (!target.empty() && target[0] != '/') {
      std::string dir = parentDir(current);
      if (dir != ".") target = (dir == "/" ? dir : dir + "/") + target;
    }
    current = std::move(target);
  }
  return Errf("open {}: {}", path, reason(ELOOP));
}

// A temporary file that is removed unless it was renamed into place.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!renamed_) ::unlink(path_.c_str());
  }

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  int close() { return fd_.Close(); }
  void markRenamed() { renamed_ = true; }

 private:
  fs::UniqueFd fd_;
  std::string path_;
  bool renamed_ = false;
};

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errf("write {}: {}", path, reason(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<EntryList> ParseEntries(std::string_view bytes) {
  EntriesHandler handler;
  bool ok = false;
  try {
    ok = Json::sax_parse(bytes.begin(), bytes.end(), &handler);
  } catch (const Json::exception& ex) {
    return Err(SyntaxErrorText(ex.what()));
  }
  if (!ok) return Err(handler.Error().empty() ? "invalid JSON" : handler.Error());
  return handler.Take();
}

Result<EntryList> ReadEntries(const std::string& path) {
  auto bytes = fs::ReadRegularFile(path, kMaxListBytes);
  if (!bytes) {
    if (bytes.error().kind == fs::ReadFailure::Kind::kMissing) return EntryList{{}, true};
    return Err(std::move(bytes.error().message));
  }
  return ParseEntries(*bytes);
}

std::string EncodeEntries(const EntryList& entries) {
  if (entries.list.empty()) return entries.wasNull ? "null" : "[]";
  std::string out = "[\n";
  for (size_t i = 0; i < entries.list.size(); ++i) {
    out += "  {\n    \"driver\": ";
    zelvora::json::AppendQuoted(out, entries.list[i].Driver);
    out += ",\n    \"url\": ";
    zelvora::json::AppendQuoted(out, entries.list[i].URL);
    out += i + 1 < entries.list.size() ? "\n  },\n" : "\n  }\n";
  }
  out += "]";
  return out;
}

Status WriteEntries(const std::string& path, const EntryList& entries) {
  if (auto made = mkdirAll(parentDir(path)); !made) return made;
  auto target = resolveLinks(path);
  if (!target) return tl::unexpected(target.error());

  mode_t mode = 0600;
  bool existed = false;
  struct stat st {};
  if (::stat(target->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Errf("open {}: {}", *target, reason(EISDIR));
    if (!S_ISREG(st.st_mode)) return Errf("open {}: not a regular file", *target);
    mode = st.st_mode & 07777;
    existed = true;
  }

  // The temporary file sits in the target's directory so that the rename
  // stays on one file system and is atomic.
  std::string dir = parentDir(*target);
  std::string name = (dir == "." ? "" : dir == "/" ? dir : dir + "/") + "." + baseName(*target) + ".tmp-XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Errf("create temporary file in {}: {}", dir, reason(errno));
  TempFile tmp(fd, name);

  if (auto written = writeAll(tmp.fd(), EncodeEntries(entries), tmp.path()); !written) return written;
  // Owner before mode: changing the owner clears set-user-ID bits.
  if (existed && ::geteuid() == 0 && ::fchown(tmp.fd(), st.st_uid, st.st_gid) != 0) {
    return Errf("chown {}: {}", tmp.path(), reason(errno));
  }
  if (::fchmod(tmp.fd(), mode) != 0) return Errf("chmod {}: {}", tmp.path(), reason(errno));
  if (::fsync(tmp.fd()) != 0) return Errf("sync {}: {}", tmp.path(), reason(errno));
  if (tmp.close() != 0) return Errf("close {}: {}", tmp.path(), reason(errno));
  if (::rename(tmp.path().c_str(), target->c_str()) != 0) {
    return Errf("rename {} {}: {}", tmp.path(), *target, reason(errno));
  }
  tmp.markRenamed();

  // Make the rename itself durable. The new file is in place already, so a
  // failure here is not reported: the caller could do nothing about it.
  fs::UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
  return {};
}

}  // namespace zelvora::dbmanager
