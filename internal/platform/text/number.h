// Strict number parsing and white-space field splitting for the small text
// formats the agent reads (/proc files, server replies). Nothing here
// allocates: fields are views into the caller's text, which must outlive them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace zelvora::text {

// Base-10 unsigned 64-bit integer: one or more ASCII digits and nothing else
// (no sign, blanks, underscores or base prefix). Out of range fails.
[[nodiscard]] std::optional<uint64_t> ParseUint64(std::string_view s);

// Decimal 64-bit float in the general (fixed or exponent) form. The whole text
// must be consumed; empty text, a leading '+', non-finite values ("inf",
// "nan") and magnitudes out of the double range (too large, or so small they
// would round to zero) fail.
[[nodiscard]] std::optional<double> ParseFloat(std::string_view s);

// The ASCII white-space characters that separate fields: blank, \t, \n, \v,
// \f, \r.
[[nodiscard]] constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns the next field of *rest (a maximal run of non-white-space) and
// advances *rest past it. Returns an empty view once no field is left.
[[nodiscard]] std::string_view NextField(std::string_view& rest);

// Stores the first out.size() fields of s in out and returns how many fields s
// holds in total, which may be more than were stored.
size_t SplitFields(std::string_view s, std::span<std::string_view> out);

}  // namespace zelvora::text
