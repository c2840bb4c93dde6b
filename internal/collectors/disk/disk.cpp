/*
 * One statvfs reading per tick gives block counts, which become bytes and then a percentage added
 * to the window.
 */
#include "internal/collectors/disk/disk.h"

#include <sys/statvfs.h>

#include <cerrno>

#include "internal/platform/text/errno_text.h"

namespace zelvora::collectors::disk {

Result<Usage> Read(const std::string& mount) {
  struct statvfs st {};
  int rc;
  // errno means something only after a failed call, so rc is tested first; an interrupted call is
  // retried rather than losing the tick.
  do {
    rc = ::statvfs(mount.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Errf("statfs {}: {}", mount, text::SystemReason(errno));
  // Block counts are in fragment-size units, not f_bsize.
  uint64_t unit = st.f_frsize;
  // With 1000 blocks, 200 of them available, and 4096-byte units: total 4096000, used 3276800,
  // hence 80%.
  return Usage{static_cast<uint64_t>(st.f_blocks) * unit,
               (static_cast<uint64_t>(st.f_blocks) - static_cast<uint64_t>(st.f_bavail)) * unit};
}

double UsedPercent(uint64_t total, uint64_t used) {
  if (total == 0) return 0;
  return static_cast<double>(used) / static_cast<double>(total) * 100;
}

void Collector::Collect(aggregate::Window& window) {
  // A failed statistics call skips the tick.
  auto u = Read(mount_);
  if (!u) return;
  window.AddDisk(UsedPercent(u->total, u->used));
}

}  // namespace zelvora::collectors::disk
