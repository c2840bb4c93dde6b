#include "internal/collectors/sqlite/sqlite.h"

#include <sys/stat.h>

namespace zelvora::collectors::sqlite {

std::unique_ptr<Collector> New(std::string path) { return std::make_unique<Collector>(std::move(path)); }

void Collector::Collect(aggregate::Window& window) {
  struct stat st {};
  // Follows symbolic links; a missing or unreadable path adds nothing.
  if (::stat(path_.c_str(), &st) != 0) return;
  window.SetDBSizeBytes(static_cast<uint64_t>(st.st_size));
}

}  // namespace zelvora::collectors::sqlite
