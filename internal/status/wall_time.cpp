/*
 * Turns wall-clock times into text, in UTC or local time, and reads the UTC form back. Formatting
 * drops fractions, so a time survives the round trip only to the second.
 */
#include "internal/status/wall_time.h"

#include <fmt/format.h>

#include <ctime>


namespace zelvora::status {
namespace {

// localtime_r fills the caller's own tm, so concurrent calls share no buffer.
std::tm Local(WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

// The digits of s[from, from + n) as a number; none unless all are digits.
std::optional<unsigned> Digits(std::string_view s, size_t from, size_t n) {
  // The range must lie inside s; ParseRFC3339 checks the length of 20 before calling.
  unsigned v = 0;
  for (size_t i = from; i < from + n; i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return v;
}

}  // namespace

std::string FormatRFC3339(WallTime t) {
  using namespace std::chrono;
  // Rounds down, not toward zero: half a second before 1970 becomes 23:59:59 of the day before.
  const auto secs = floor<seconds>(t);
  const auto day = floor<days>(secs);
  const year_month_day ymd(day);
  const hh_mm_ss hms(secs - day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

std::optional<WallTime> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  // YYYY-MM-DDTHH:MM:SSZ
  if (s.size() != 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != 'Z') {
    return std::nullopt;
  }
  auto y = Digits(s, 0, 4), mo = Digits(s, 5, 2), d = Digits(s, 8, 2);
  auto h = Digits(s, 11, 2), mi = Digits(s, 14, 2), sec = Digits(s, 17, 2);
  // Without these limits, hour 24 would silently carry into the next day. A leap second, 60, is
  // refused.
  if (!y || !mo || !d || !h || !mi || !sec || *h > 23 || *mi > 59 || *sec > 59) return std::nullopt;
  const year_month_day ymd{year{static_cast<int>(*y)}, month{*mo}, day{*d}};
  // Refuses dates such as February 30.
  if (!ymd.ok()) return std::nullopt;
  return WallTime(sys_days(ymd)) + hours(*h) + minutes(*mi) + seconds(*sec);
}

std::string LocalClock(WallTime t) {
  const std::tm tm = Local(t);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string LocalDateTime(WallTime t) {
  const std::tm tm = Local(t);
  // tm_year counts from 1900 and tm_mon from 0.
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace zelvora::status
