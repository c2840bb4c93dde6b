#include "internal/collectors/sqlite/sqlite.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/platform/text/errno_text.h"

namespace zelvora::collectors::sqlite {

std::unique_ptr<Collector> New(std::string path) { return std::make_unique<Collector>(std::move(path)); }

Status Collector::Collect(const cancel::Token&, aggregate::DBReadings& out) {
  struct stat st {};
  // Follows symbolic links; a missing or unreadable path adds nothing.
  if (::stat(path_.c_str(), &st) != 0) {
    return Errf("stat {}: {}", path_, text::SystemReason(errno));
  }
  out.sizeBytes = static_cast<uint64_t>(st.st_size);
  return {};
}

}  // namespace zelvora::collectors::sqlite
