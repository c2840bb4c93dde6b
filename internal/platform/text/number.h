// Strict number parsing and white-space field splitting for the small text
// formats the agent reads (/proc files, server replies). Nothing here
// allocates: fields are views into the caller's text, which must outlive them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

namespace zelvora::text {

// Base-10 unsigned integer: one or more ASCII digits and nothing else (no
// sign, blanks, underscores or base prefix). A value above `max` fails, so a
// caller storing into a narrower type passes that type's maximum.
[[nodiscard]] std::optional<uint64_t> ParseUint64(std::string_view s, uint64_t max = UINT64_MAX);

// Why ParseInt64 refused a text. Callers word the two differently ("not a
// whole number" against "out of range"), so the parser only tells them apart.
enum class IntError {
  kSyntax,  // not an optional sign followed by digits
  kRange,   // well formed, but outside the signed 64-bit range
};

// Base-10 signed 64-bit integer: an optional '+' or '-', then one or more
// ASCII digits and nothing else. A text that is not of that form is kSyntax
// however many digits it has.
[[nodiscard]] tl::expected<int64_t, IntError> ParseInt64(std::string_view s);

// ParseInt64 limited to [lo, hi]: a well-formed value outside them is kRange,
// as one beyond the 64-bit range is.
[[nodiscard]] tl::expected<int64_t, IntError> ParseInt64Within(std::string_view s, int64_t lo, int64_t hi);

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
