#include "internal/dbmanager/module_file.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "internal/platform/text/errno_text.h"

namespace zelvora::dbmanager {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

// The file's size as read (not as fstat claimed it) and the SHA-256 of
// those bytes, reading at most `limit` bytes.
struct Content {
  uint64_t size = 0;
  std::array<unsigned char, 32> sha256{};
  bool overLimit = false;
};

Result<Content> Digest(int fd, uint64_t limit) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Err("sha-256 unavailable");
  Content out;
  std::vector<unsigned char> buf(kReadChunk);
  for (;;) {
    if (out.size > limit) {
      out.overLimit = true;
      return out;
    }
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit + 1 - out.size));
    ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(text::LowerReason(errno));
    }
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) return Err("sha-256 failed");
    out.size += static_cast<uint64_t>(n);
  }
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.sha256.data(), &len) != 1 || len != out.sha256.size()) {
    return Err("sha-256 failed");
  }
  return out;
}

}  // namespace

Result<ModuleFile> ModuleFile::Open(const std::string& path, std::string_view engine,
                                    std::span<const ModuleIdentity> built) {
  auto unreadable = [&](int err) {
    return Errf("engine module not loaded (reinstall zelvora): {}: {}", path, text::LowerReason(err));
  };
  auto foreign = [&] { return Errf("engine module {} is not from this build of zelvora (reinstall zelvora)", path); };

  int raw;
  do {
    // O_NONBLOCK: opening a FIFO for reading otherwise waits for a writer.
    raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return unreadable(errno);
  ModuleFile file(raw);

  // Checked on the descriptor: the path may be replaced at any time.
  struct stat st {};
  if (::fstat(raw, &st) != 0) return unreadable(errno);
  if (!S_ISREG(st.st_mode)) {
    return Errf("engine module {} is not a regular file (reinstall zelvora)", path);
  }
  // Regular files ignore O_NONBLOCK on local file systems; a FUSE or network
  // file system may honour it, and the reads below are meant to be plain.
  if (int flags = ::fcntl(raw, F_GETFL); flags < 0 || ::fcntl(raw, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return unreadable(errno);
  }

  const ModuleIdentity* want = nullptr;
  uint64_t largest = 0;
  for (const auto& id : built) {
    if (id.engine == engine) want = &id;
    largest = std::max(largest, id.size);
  }
  if (want == nullptr) return foreign();
  // Nothing larger than every module of this build can be one of them.
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > largest) return foreign();

  auto content = Digest(raw, largest);
  if (!content) return Errf("engine module not loaded (reinstall zelvora): {}: {}", path, content.error().message);
  if (content->overLimit) return foreign();
  if (content->size == want->size && content->sha256 == want->sha256) return file;
  for (const auto& id : built) {
    if (content->size == id.size && content->sha256 == id.sha256) {
      return Errf("engine module {} holds the {} engine, not {} (reinstall zelvora)", path, id.engine, engine);
    }
  }
  if (content->size < want->size) {
    return Errf("engine module {} is truncated: {} of {} bytes (reinstall zelvora)", path, content->size, want->size);
  }
  return foreign();
}

ModuleFile::~ModuleFile() {
  if (fd_ >= 0) ::close(fd_);
}

Status ModuleFile::Renumber() {
  int moved = ::fcntl(fd_, F_DUPFD_CLOEXEC, fd_ + 1);
  if (moved < 0) return Err(text::LowerReason(errno));
  ::close(fd_);
  fd_ = moved;
  return {};
}

std::string ModuleFile::LoadPath() const { return "/proc/self/fd/" + std::to_string(fd_); }

}  // namespace zelvora::dbmanager
