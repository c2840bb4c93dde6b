#include "internal/platform/fs/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

#include "internal/platform/text/errno_text.h"
#include "internal/platform/fs/unique_fd.h"

namespace zelvora::fs {
namespace {

// "1 MiB" rather than "1048576 bytes" where the limit allows it.
std::string SizeText(size_t bytes) {
  constexpr size_t kKiB = 1024;
  constexpr size_t kMiB = kKiB * kKiB;
  if (bytes >= kMiB && bytes % kMiB == 0) return fmt::format("{} MiB", bytes / kMiB);
  if (bytes >= kKiB && bytes % kKiB == 0) return fmt::format("{} KiB", bytes / kKiB);
  return fmt::format("{} bytes", bytes);
}

// Small first reads keep a caller that wants only the start of a large /proc
// file from copying all of it; later reads grow so long lines need few calls.
constexpr size_t kFirstRead = 4096;

}  // namespace

Result<File> File::Open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Errf("open {}: {}", path, text::SystemReason(errno));
  return File(fd, path);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { Close(); }

void File::Close() {
  // A failed close of a read-only descriptor loses nothing; retrying after
  // EINTR could close a descriptor another thread just opened.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<size_t> File::Read(std::span<char> buf) {
  ssize_t n;
  do {
    n = ::read(fd_, buf.data(), buf.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Errf("read {}: {}", path_, text::SystemReason(errno));
  return static_cast<size_t>(n);
}

Result<std::optional<std::string_view>> LineReader::Next() {
  auto take = [this](size_t lineEnd, size_t next) {
    std::string_view line(buf_.data() + start_, lineEnd - start_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start_ = next;
    scanned_ = next;
    return line;
  };
  for (;;) {
    const char* from = buf_.data() + scanned_;
    const char* nl = static_cast<const char*>(std::memchr(from, '\n', end_ - scanned_));
    if (nl != nullptr) {
      size_t at = static_cast<size_t>(nl - buf_.data());
      return take(at, at + 1);
    }
    scanned_ = end_;
    if (eof_) {
      if (start_ == end_) return std::nullopt;
      return take(end_, end_);
    }
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      scanned_ = end_;
      start_ = 0;
    }
    if (end_ == buf_.size()) return Errf("line longer than {} bytes", buf_.size() - 1);
    size_t want = std::min(buf_.size() - end_, std::max(kFirstRead, end_));
    auto n = file_.Read(buf_.subspan(end_, want));
    ZELVORA_TRY(n);
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

Result<std::string_view> ReadAll(const std::string& path, std::span<char> scratch, std::string& overflow) {
  auto file = File::Open(path);
  ZELVORA_TRY(file);
  size_t used = 0;
  while (used < scratch.size()) {
    auto n = file->Read(scratch.subspan(used));
    ZELVORA_TRY(n);
    if (*n == 0) return std::string_view(scratch.data(), used);
    used += *n;
  }
  overflow.assign(scratch.data(), used);
  for (;;) {
    size_t old = overflow.size();
    overflow.resize(old + std::max<size_t>(old, kFirstRead));
    auto n = file->Read(std::span<char>(overflow.data() + old, overflow.size() - old));
    ZELVORA_TRY(n);
    overflow.resize(old + *n);
    if (*n == 0) return std::string_view(overflow);
  }
}

namespace {

tl::unexpected<ReadFailure> Unreadable(const std::string& path, std::string_view op, std::string_view why) {
  return tl::unexpected(ReadFailure{ReadFailure::Kind::kUnreadable, fmt::format("{} {}: {}", op, path, why), std::string(why)});
}

// Opens `path` without waiting and makes sure it is a regular file, through
// the descriptor: the checks both ReadRegularFile and CheckRegularFile make
// before anything is read.
tl::expected<UniqueFd, ReadFailure> OpenRegular(const std::string& path, struct stat& st) {
  int raw;
  do {
    // O_NONBLOCK: opening a FIFO for reading otherwise waits for a writer.
    // O_NOCTTY: a terminal named here must not become ours.
    raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    int err = errno;
    auto kind = err == ENOENT ? ReadFailure::Kind::kMissing : ReadFailure::Kind::kUnreadable;
    std::string why = text::LowerReason(err);
    return tl::unexpected(ReadFailure{kind, fmt::format("open {}: {}", path, why), why});
  }
  UniqueFd fd(raw);

  // The type is checked on the descriptor, not the path, so a file swapped in
  // between is still caught.
  if (::fstat(fd.get(), &st) != 0) return Unreadable(path, "stat", text::LowerReason(errno));
  // A directory keeps the text a read of it gives, which operators know.
  if (S_ISDIR(st.st_mode)) return Unreadable(path, "read", text::LowerReason(EISDIR));
  if (!S_ISREG(st.st_mode)) return Unreadable(path, "read", "not a regular file");
  return fd;
}

FileFacts FactsOf(const struct stat& st) {
  return FileFacts{static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
                   st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0};
}

}  // namespace

tl::expected<FileFacts, ReadFailure> CheckRegularFile(const std::string& path, size_t maxBytes) {
  struct stat st {};
  auto fd = OpenRegular(path, st);
  if (!fd) return tl::unexpected(std::move(fd.error()));
  FileFacts facts = FactsOf(st);
  if (facts.size > maxBytes) return Unreadable(path, "read", "larger than " + SizeText(maxBytes));
  return facts;
}

tl::expected<std::string, ReadFailure> ReadRegularFile(const std::string& path, size_t maxBytes) {
  return ReadRegularFile(path, maxBytes, nullptr);
}

tl::expected<std::string, ReadFailure> ReadRegularFile(const std::string& path, size_t maxBytes, FileFacts* facts) {
  auto unreadable = [&](std::string_view op, std::string_view why) { return Unreadable(path, op, why); };
  struct stat st {};
  auto opened = OpenRegular(path, st);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  UniqueFd fd = std::move(*opened);
  if (facts != nullptr) *facts = FactsOf(st);
  // Regular files ignore O_NONBLOCK on local file systems, but a FUSE or
  // network file system may honour it; reads from here on are plain.
  if (int flags = ::fcntl(fd.get(), F_GETFL); flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return unreadable("read", text::LowerReason(errno));
  }

  // st_size only sizes the first buffer: /proc files claim 0 and a file may
  // grow while it is read, so the cap is held against the bytes actually read.
  const size_t limit = std::min(maxBytes, SIZE_MAX - 1) + 1;  // one byte past the cap tells "too large"
  size_t hint = st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : kFirstRead;
  std::string out(std::min(std::max(hint, kFirstRead), limit), '\0');
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used == limit) return unreadable("read", "larger than " + SizeText(maxBytes));
      out.resize(std::min(out.size() * 2, limit));
    }
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unreadable("read", text::LowerReason(errno));
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace zelvora::fs
