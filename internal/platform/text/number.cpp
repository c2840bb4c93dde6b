#include "internal/platform/text/number.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace zelvora::text {

std::optional<uint64_t> ParseUint64(std::string_view s, uint64_t max) {
  // from_chars alone would accept nothing worse, but checking every byte keeps
  // the accepted set obvious: digits only.
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || ptr != s.data() + s.size() || v > max) return std::nullopt;
  return v;
}

tl::expected<int64_t, IntError> ParseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return tl::unexpected(IntError::kSyntax);
  for (char c : s) {
    if (c < '0' || c > '9') return tl::unexpected(IntError::kSyntax);
  }
  // The magnitude of the most negative value is one more than the largest
  // positive one, so it is parsed unsigned and negated afterwards.
  constexpr auto kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  auto magnitude = ParseUint64(s, negative ? kMaxPositive + 1 : kMaxPositive);
  if (!magnitude) return tl::unexpected(IntError::kRange);
  return negative ? static_cast<int64_t>(0 - *magnitude) : static_cast<int64_t>(*magnitude);
}

tl::expected<int64_t, IntError> ParseInt64Within(std::string_view s, int64_t lo, int64_t hi) {
  auto v = ParseInt64(s);
  if (v && (*v < lo || *v > hi)) return tl::unexpected(IntError::kRange);
  return v;
}

std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

std::string_view NextField(std::string_view& rest) {
  size_t i = 0;
  while (i < rest.size() && IsSpace(rest[i])) i++;
  size_t j = i;
  while (j < rest.size() && !IsSpace(rest[j])) j++;
  std::string_view field = rest.substr(i, j - i);
  rest.remove_prefix(j);
  return field;
}

size_t SplitFields(std::string_view s, std::span<std::string_view> out) {
  size_t n = 0;
  for (std::string_view f = NextField(s); !f.empty(); f = NextField(s)) {
    if (n < out.size()) out[n] = f;
    n++;
  }
  return n;
}

}  // namespace zelvora::text
