#include "internal/collectors/uptime/uptime.h"

#include <cstdint>
#include <optional>

#include "internal/platform/fs/file.h"
#include "internal/platform/text/number.h"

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
  char scratch[256];
  std::string overflow;
  auto content = fs::ReadAll(path_, scratch, overflow);
  if (!content) return;
  std::string_view rest = *content;
  auto secs = text::ParseFloat(text::NextField(rest));
  if (!secs) return;
  if (auto whole = WholeSeconds(*secs)) window.SetUptime(*whole);
}

}  // namespace zelvora::collectors::uptime
