/*
 * Turns a signed chain of number-and-unit pairs into one nanosecond count. ParseDuration strips
 * the sign, then each loop pass takes digits, an optional fraction and a unit off the front of the
 * text, scales them by UnitNanos and adds them to an unsigned total. The sign is applied only
 * after the loop, because a negative result may reach 2^63 while a positive one must stay below
 * it.
 */
#include "internal/platform/text/duration.h"

#include <cstdint>
#include <optional>

#include "internal/platform/text/quote.h"

namespace zelvora::text {
namespace {

constexpr uint64_t kMaxAbs = uint64_t{1} << 63;  // magnitude of the most negative count

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::optional<uint64_t> UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;  // micro sign or Greek mu
  if (u == "ms") return 1000 * 1000;
  if (u == "s") return 1000 * 1000 * 1000;
  if (u == "m") return uint64_t{60} * 1000 * 1000 * 1000;
  if (u == "h") return uint64_t{3600} * 1000 * 1000 * 1000;
  return std::nullopt;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Errf("invalid duration {}", Quote(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();

    // Whole part; overflow here is an error, not a truncation.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); i++) {
      // Checked before multiplying: at most 922337203685477580 * 10 + 9 results, which still fits
      // 64 bits, so the check after it sees a true value.
      if (whole > kMaxAbs / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxAbs) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction; digits beyond what 63 bits hold are dropped, they are far
    // below a nanosecond.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      i = 0;
      for (; i < s.size() && IsDigit(s[i]); i++) {
        // Dropped digits are still consumed, so the unit scan starts behind them.
        if (overflow) continue;
        if (frac > (kMaxAbs - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t next = frac * 10 + static_cast<uint64_t>(s[i] - '0');
        if (next > kMaxAbs) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalid();

    i = 0;
    while (i < s.size() && s[i] != '.' && !IsDigit(s[i])) i++;
    if (i == 0) return Errf("missing unit in duration {}", Quote(orig));
    std::string_view unitText = s.substr(0, i);
    s.remove_prefix(i);
    auto unit = UnitNanos(unitText);
    if (!unit) return Errf("unknown unit {} in duration {}", Quote(unitText), Quote(orig));

    if (whole > kMaxAbs / *unit) return invalid();
    uint64_t v = whole * *unit;
    // For "1.5h", frac is 5 and scale 10, which adds 1.8e12 ns to the whole hour.
    if (frac > 0) {
      // A double carries the fraction of an hour to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(*unit) / scale));
      if (v > kMaxAbs) return invalid();
    }
    // Compared by subtraction, since 2^63 + 2^63 would wrap to 0 and pass.
    if (v > kMaxAbs - total) return invalid();
    total += v;
  }
  // Negated while unsigned, so a total of 2^63 becomes INT64_MIN without signed overflow.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxAbs - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace zelvora::text
