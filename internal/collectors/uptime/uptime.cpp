#include "internal/collectors/uptime/uptime.h"

#include <cstdint>
#include <optional>

#include "internal/collectors/first_number.h"

namespace zelvora::collectors::uptime {
namespace {

// Whole seconds, truncated toward zero. A negative reading is refused rather
// than wrapped; one beyond the 64-bit range saturates.
std::optional<uint64_t> WholeSeconds(double secs) {
  if (secs < 0) return std::nullopt;
  constexpr double kTwoTo64 = 18446744073709551616.0;
  if (secs >= kTwoTo64) return UINT64_MAX;
  return static_cast<uint64_t>(secs);
}

}  // namespace

void Collector::Collect(aggregate::Window& window) {
  // Any failure (no file, no number) leaves the last uptime in the window.
  auto secs = ReadFirstNumber(path_);
  if (!secs) return;
  if (auto whole = WholeSeconds(*secs)) window.SetUptime(*whole);
}

}  // namespace zelvora::collectors::uptime
