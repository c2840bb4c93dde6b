#include "internal/platform/fs/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace zelvora::fs {
namespace {

std::string reason(int err) { return std::generic_category().message(err); }

// Small first reads keep a caller that wants only the start of a large /proc
// file from copying all of it; later reads grow so long lines need few calls.
constexpr size_t kFirstRead = 4096;

}  // namespace

Result<File> File::Open(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Errf("open {}: {}", path, reason(errno));
  return File(fd, path);
}

File::File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { close(); }

void File::close() {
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
  if (n < 0) return Errf("read {}: {}", path_, reason(errno));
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
    if (!n) return tl::unexpected(std::move(n.error()));
    if (*n == 0) {
      eof_ = true;
    } else {
      end_ += *n;
    }
  }
}

Result<std::string_view> ReadAll(const std::string& path, std::span<char> scratch, std::string& overflow) {
  auto file = File::Open(path);
  if (!file) return tl::unexpected(std::move(file.error()));
  size_t used = 0;
  while (used < scratch.size()) {
    auto n = file->Read(scratch.subspan(used));
    if (!n) return tl::unexpected(std::move(n.error()));
    if (*n == 0) return std::string_view(scratch.data(), used);
    used += *n;
  }
  overflow.assign(scratch.data(), used);
  for (;;) {
    size_t old = overflow.size();
    overflow.resize(old + std::max<size_t>(old, kFirstRead));
    auto n = file->Read(std::span<char>(overflow.data() + old, overflow.size() - old));
    if (!n) return tl::unexpected(std::move(n.error()));
    overflow.resize(old + *n);
    if (*n == 0) return std::string_view(overflow);
  }
}

}  // namespace zelvora::fs
