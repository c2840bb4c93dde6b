// The /proc readers of the host collectors. The first byte picks the reader
// (stat, meminfo, uptime, loadavg); the rest becomes the file it reads. The
// file is unlinked at once and reopened through /proc/self/fd, so a run
// leaves nothing behind however it ends.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "fuzz/check.h"
#include "internal/aggregate/window.h"
#include "internal/collectors/cpu/cpu.h"
#include "internal/collectors/loadavg/loadavg.h"
#include "internal/collectors/memory/memory.h"
#include "internal/collectors/uptime/uptime.h"

namespace {

using zelvora::fuzz::Check;
using zelvora::fuzz::Fail;
namespace collectors = zelvora::collectors;

int scratchFd = -1;
std::string scratchPath;

// Replaces the whole file content. Truncating first matters when an input is shorter than the
// previous one, whose tail would otherwise remain.
void WriteScratch(const uint8_t* data, size_t size) {
  if (::ftruncate(scratchFd, 0) != 0) Fail("truncate the scratch file");
  size_t done = 0;
  while (done < size) {
    // pwrite may take fewer bytes than asked, so the loop resumes at done.
    ssize_t n = ::pwrite(scratchFd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) Fail("write the scratch file");
    done += static_cast<size_t>(n);
  }
}

// Both bounds are inclusive, and NaN fails.
bool IsShare(double pct) { return std::isfinite(pct) && pct >= 0 && pct <= 100; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A writable array, because mkstemp replaces the trailing X characters in place.
  char name[] = "/dev/shm/zelvora-fuzz-proc-XXXXXX";
  scratchFd = ::mkstemp(name);
  if (scratchFd < 0) Fail("create the scratch file");
  ::unlink(name);
  // This path works only while scratchFd stays open, so it is never closed.
  scratchPath = "/proc/self/fd/" + std::to_string(scratchFd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The selector byte is left out; a one-byte input therefore tests an empty file.
  WriteScratch(data + 1, size - 1);
  // A new window for each input keeps figures of earlier runs out of the checks.
  zelvora::aggregate::Window window(zelvora::aggregate::Instant::Now());
  // The remainder makes every byte value valid: 6 picks uptime, as 6 % 4 is 2.
  switch (data[0] % 4) {
    case 0: {
      auto s = collectors::cpu::ReadSample(scratchPath);
      if (!s) break;
      Check(IsShare(collectors::cpu::UsagePercent({}, *s)), "cpu share from zero is a share");
      Check(collectors::cpu::UsagePercent(*s, *s) == 0, "no change is no load");
      collectors::cpu::Collector c(scratchPath);
      c.Collect(window);
      // The file is unchanged since the first call, so this one reads the same counters again.
      c.Collect(window);
      Check(IsShare(window.Snapshot().cpuAvg), "the window's cpu average is a share");
      break;
    }
    case 1: {
      auto u = collectors::memory::Read(scratchPath);
      if (!u) break;
      // Input can claim more available memory than total; the share is checked only for consistent
      // figures, while the collector below runs either way.
      if (u->available <= u->total) {
        Check(IsShare(collectors::memory::UsedPercent(u->total, u->available)), "memory share is a share");
      }
      collectors::memory::Collector c(scratchPath);
      c.Collect(window);
      break;
    }
    case 2: {
      // No property is checked here, so only a crash or a sanitizer report would count as a
      // finding.
      collectors::uptime::Collector c(scratchPath);
      c.Collect(window);
      break;
    }
    default: {
      collectors::loadavg::Collector c(scratchPath);
      c.Collect(window);
      Check(std::isfinite(window.Snapshot().load), "load is finite");
      break;
    }
  }
  return 0;
}
