#include "internal/collectors/postgres/memory_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zelvora::collectors::postgres {

MemoryFiles::~MemoryFiles() {
  for (int fd : fds_) ::close(fd);
}

Result<std::string> MemoryFiles::Write(std::string_view content) {
  int fd = ::memfd_create("zelvora-pg", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Err("cannot create a file for inline TLS material");
  fds_.push_back(fd);
  // Memory files start out open to everyone (0777).
  if (::fchmod(fd, 0600) != 0) return Err("cannot create a file for inline TLS material");
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Err("cannot write inline TLS material");
    done += static_cast<size_t>(n);
  }
  // From here on the text is fixed: no write through this descriptor or any
  // other opening of the file can change what libpq reads.
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return Err("cannot write inline TLS material");
  }
  paths_.push_back("/proc/self/fd/" + std::to_string(fd));
  return paths_.back();
}

}  // namespace zelvora::collectors::postgres
