/*
 * Runs ParseDuration over two tables, one pairing texts with their exact nanosecond count and one
 * pairing malformed texts with the exact error message. Both tables go right up to the signed
 * 64-bit limits, where the positive and negative ranges differ by one.
 */
#include "internal/platform/text/duration.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvora::text {
namespace {

using std::chrono::nanoseconds;
constexpr int64_t kSecond = 1000 * 1000 * 1000;

TEST(ParseDurationTest, ReadsEveryUnitFractionSignAndSum) {
  struct Case {
    std::string in;
    int64_t wantNanos;
  };
  // The last row reaches the maximum through several units: 2562047h is 9223369200 s, 47m adds
  // 2820 and 16 s more gives 9223372036 s, with .854775807 as the remaining nanoseconds.
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"300ms", 300 * 1000 * 1000},
      {"1m30s", 90 * kSecond},
      {"7\u00b5s", 7000},
      {"7\u03bcs", 7000},
      {"1h", 3600 * kSecond},
      {"1.5h", 5400 * kSecond},
      {"2ns", 2},
      {"7us", 7000},
      {"1.s", kSecond},
      {".5s", kSecond / 2},
      {"-1.5s", -kSecond - kSecond / 2},
      {"+2s", 2 * kSecond},
      {"1h2m3s4ms5us6ns", 3723 * kSecond + 4005006},
      {"3s1h", 3603 * kSecond},  // units in any order, summed
      {"0.000000001s", 1},
      {"0.1234567891s", 123456789},  // digits below a nanosecond are dropped
      {"1.00000000000000000000000000001s", kSecond},  // very long fraction does not overflow
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    // An assertion, because the count below may only be read from a result that holds a value.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->count(), c.wantNanos);
  }
}

TEST(ParseDurationTest, RefusesMalformedTextWithTheMessageNamingIt) {
  struct Case {
    std::string in;
    std::string want;
  };
  // In "1..5s" the first dot ends an empty fraction and the second stops the unit scan at length
  // zero, hence the missing unit. "00" is not the bare "0" and so needs a unit.
  // "9223372036854775807ns1ns" sums to 2^63, which passes inside the loop and is refused only at
  // the end, for want of a minus sign.
  const Case cases[] = {
      {"", R"(invalid duration "")"},
      {"-", R"(invalid duration "-")"},
      {"1", R"(missing unit in duration "1")"},
      {"10", R"(missing unit in duration "10")"},
      {"1s2", R"(missing unit in duration "1s2")"},
      {"1x", R"(unknown unit "x" in duration "1x")"},
      {"1sec", R"(unknown unit "sec" in duration "1sec")"},
      {"1S", R"(unknown unit "S" in duration "1S")"},
      {"1 s", R"(unknown unit " s" in duration "1 s")"},
      {"s", R"(invalid duration "s")"},
      {".s", R"(invalid duration ".s")"},
      {"1..5s", R"(missing unit in duration "1..5s")"},
      {"--1s", R"(invalid duration "--1s")"},
      {" 1s", R"(invalid duration " 1s")"},
      {"00", R"(missing unit in duration "00")"},
      {"9223372036854775808ns", R"(invalid duration "9223372036854775808ns")"},
      {"9223372036854775807ns1ns", R"(invalid duration "9223372036854775807ns1ns")"},
      {"99999999999999999999s", R"(invalid duration "99999999999999999999s")"},
      {"2562048h", R"(invalid duration "2562048h")"},
      {"-9223372036854775808ns9223372036854775808ns", R"(invalid duration "-9223372036854775808ns9223372036854775808ns")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << got->count();
    EXPECT_EQ(got.error().message, c.want);
  }
}

}  // namespace
}  // namespace zelvora::text
