#include "internal/platform/fs/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "internal/platform/text/errno_text.h"
#include "internal/platform/fs/unique_fd.h"

namespace zelvora::fs {
namespace {

std::string ParentDir(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates `dir` and its missing ancestors with mode 0755 (less the umask).
Status MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Errf("mkdir {}: {}", dir, text::LowerReason(ENOTDIR));
  }
  std::string parent = ParentDir(dir);
  if (parent != dir && parent != ".") {
    if (auto made = MkdirAll(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int err = errno;
    // Another process may have created it since the stat above.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Errf("mkdir {}: {}", dir, text::LowerReason(err));
  }
  return {};
}

// The kernel's rule for protected symbolic links, applied by hand since the
// links here are read with readlink rather than followed by open: a link in
// a sticky directory that anyone may write to (/tmp, say) is followed only
// when it belongs to the user following it, to the directory's owner or to
// root. Anyone could have planted it there, pointing at a file of ours.
Status MayFollow(const std::string& link, const struct stat& linkSt) {
  if (linkSt.st_uid == ::geteuid() || linkSt.st_uid == 0) return {};
  struct stat dir {};
  if (::stat(ParentDir(link).c_str(), &dir) != 0) return {};  // nothing to judge by; the walk goes on
  const bool open = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  if (!open || linkSt.st_uid == dir.st_uid) return {};
  return Errf(ErrorKind::kRefused,
              "follow {}: symbolic link owned by another user (uid {}) in a sticky world-writable directory", link,
              linkSt.st_uid);
}

// Follows symbolic links at the last component of `path`, so that the file
// they lead to is replaced and the links stay. A link to a file that does not
// exist yet leads to where that file will be created. `refused` tells a
// failure of MayFollow from the others.
Result<std::string> ResolveLinks(const std::string& path, bool* refused = nullptr) {
  constexpr int kMaxHops = 40;  // as the kernel allows when opening
  std::string current = path;
  for (int hop = 0; hop < kMaxHops; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return Errf("lstat {}: {}", current, text::LowerReason(errno));
    }
    if (!S_ISLNK(st.st_mode)) return current;
    if (auto allowed = MayFollow(current, st); !allowed) {
      if (refused != nullptr) *refused = true;
      return tl::unexpected(std::move(allowed.error()));
    }
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) return Errf("readlink {}: {}", current, text::LowerReason(errno));
    if (static_cast<size_t>(n) >= target.size()) return Errf("readlink {}: link changed while reading", current);
    target.resize(static_cast<size_t>(n));
    if (!target.empty() && target[0] != '/') {
      std::string dir = ParentDir(current);
      if (dir != ".") target = (dir == "/" ? dir : dir + "/") + target;
    }
    current = std::move(target);
  }
  return Errf("open {}: {}", path, text::LowerReason(ELOOP));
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

  int Fd() const { return fd_.get(); }
  const std::string& Path() const { return path_; }
  int Close() { return fd_.Close(); }
  void MarkRenamed() { renamed_ = true; }

 private:
  UniqueFd fd_;
  std::string path_;
  bool renamed_ = false;
};

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errf("write {}: {}", path, text::LowerReason(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t newFileMode) {
  if (auto made = MkdirAll(ParentDir(path)); !made) return made;
  auto target = ResolveLinks(path);
  ZELVORA_TRY(target);

  mode_t mode = newFileMode;
  bool existed = false;
  struct stat st {};
  if (::stat(target->c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Errf("open {}: {}", *target, text::LowerReason(EISDIR));
    if (!S_ISREG(st.st_mode)) return Errf("open {}: not a regular file", *target);
    mode = st.st_mode & 07777;
    existed = true;
  }

  // The temporary file sits in the target's directory so that the rename
  // stays on one file system and is atomic.
  std::string dir = ParentDir(*target);
  std::string name = (dir == "." ? "" : dir == "/" ? dir : dir + "/") + "." + BaseName(*target) + ".tmp-XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Errf("create temporary file in {}: {}", dir, text::LowerReason(errno));
  TempFile tmp(fd, name);

  if (auto written = WriteAll(tmp.Fd(), bytes, tmp.Path()); !written) return written;
  // Owner before mode: changing the owner clears set-user-ID bits.
  if (existed && ::geteuid() == 0 && ::fchown(tmp.Fd(), st.st_uid, st.st_gid) != 0) {
    return Errf("chown {}: {}", tmp.Path(), text::LowerReason(errno));
  }
  if (::fchmod(tmp.Fd(), mode) != 0) return Errf("chmod {}: {}", tmp.Path(), text::LowerReason(errno));
  if (::fsync(tmp.Fd()) != 0) return Errf("sync {}: {}", tmp.Path(), text::LowerReason(errno));
  if (tmp.Close() != 0) return Errf("close {}: {}", tmp.Path(), text::LowerReason(errno));
  if (::rename(tmp.Path().c_str(), target->c_str()) != 0) {
    return Errf("rename {} {}: {}", tmp.Path(), *target, text::LowerReason(errno));
  }
  tmp.MarkRenamed();

  // Make the rename itself durable. The new file is in place already, so a
  // failure here is not reported: the caller could do nothing about it.
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd.get() >= 0) ::fsync(dirFd.get());
  return {};
}

Status CheckLinksFollowable(const std::string& path) {
  bool refused = false;
  auto resolved = ResolveLinks(path, &refused);
  if (!resolved && refused) return tl::unexpected(std::move(resolved.error()));
  return {};
}

}  // namespace zelvora::fs
