// Duration texts as operators write them in connection strings: one or more
// decimal numbers, each with an optional fraction and a unit ("300ms",
// "1m30s", "1.5h"), with an optional leading sign; a bare "0" needs no unit.
#pragma once

#include <chrono>
#include <string_view>

#include "internal/platform/result/result.h"

namespace zelvora::text {

// Units: ns, us (also written µs or μs), ms, s, m, h. The total must fit a
// signed 64-bit count of nanoseconds. Errors name the whole text, quoted:
//   invalid duration "<text>"
//   missing unit in duration "<text>"
//   unknown unit "<unit>" in duration "<text>"
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace zelvora::text
