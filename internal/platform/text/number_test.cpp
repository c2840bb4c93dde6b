#include "internal/platform/text/number.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvora::text {
namespace {

// 18446744073709551615 is 2^64 - 1 and parses. The next value up has the same twenty digits and
// must fail, so limiting the digit count is not enough to pass.
TEST(ParseUint64Test, AcceptsOnlyPlainDecimalDigitsInRange) {
  struct Case {
    std::string_view in;
    std::optional<uint64_t> want;
  };
  // The last row gives its length explicitly: a view built from the bare literal would stop at the
  // NUL and hold just "1", which parses.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
      {"12a", std::nullopt},
      {"1.0", std::nullopt},
      {std::string_view("1\0", 2), std::nullopt},
  };
  for (const Case& c : cases) {
    // Puts the row's input into a failure message. EXPECT_EQ does not stop the loop, so one run
    // reports each bad row.
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(ParseUint64(c.in), c.want);
  }
}

// The digit '4' lies right behind the end of the view, so a parser that read on to the terminator
// would return 12345.
TEST(ParseUint64Test, StopsAtTheViewEndNotAtATerminator) {
  std::string_view whole = "12345";
  EXPECT_EQ(ParseUint64(whole.substr(0, 3)), 123u);
}

// The maximum is inclusive: with 65535 as the limit, 65535 passes and 65536 fails. A limit of 0
// still accepts "0".
TEST(ParseUint64Test, RefusesValuesAboveTheCallersMaximum) {
  struct Case {
    std::string_view in;
    uint64_t max;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"0", 0, 0},
      {"1", 0, std::nullopt},
      {"4294967295", UINT32_MAX, UINT32_MAX},
      {"4294967296", UINT32_MAX, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"x", 10, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " <= " + std::to_string(c.max));
    EXPECT_EQ(ParseUint64(c.in, c.max), c.want);
  }
}

// The value `want`, or when there is none the failure `wantError`.
void ExpectInt(const tl::expected<int64_t, IntError>& got, std::optional<int64_t> want, IntError wantError) {
  if (want) {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, *want);
  } else {
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error(), wantError);
  }
}

TEST(ParseInt64Test, TellsMalformedTextFromValuesOutOfRange) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;  // no value: fails with wantError
    IntError wantError;
  };
  const Case cases[] = {
      {"0", 0, {}},
      {"42", 42, {}},
      {"+42", 42, {}},
      {"-42", -42, {}},
      {"-0", 0, {}},
      {"007", 7, {}},
      {"9223372036854775807", INT64_MAX, {}},
      {"-9223372036854775808", INT64_MIN, {}},
      {"9223372036854775808", std::nullopt, IntError::kRange},
      {"-9223372036854775809", std::nullopt, IntError::kRange},
      {"+18446744073709551616", std::nullopt, IntError::kRange},
      {"99999999999999999999999999", std::nullopt, IntError::kRange},
      {"", std::nullopt, IntError::kSyntax},
      {"+", std::nullopt, IntError::kSyntax},
      {"-", std::nullopt, IntError::kSyntax},
      {"+-1", std::nullopt, IntError::kSyntax},
      {"-+1", std::nullopt, IntError::kSyntax},
      {"--1", std::nullopt, IntError::kSyntax},
      {" 1", std::nullopt, IntError::kSyntax},
      {"1 ", std::nullopt, IntError::kSyntax},
      {"1e3", std::nullopt, IntError::kSyntax},
      {"0x10", std::nullopt, IntError::kSyntax},
      // Too many digits to fit, but not a number anyway: the form decides.
      {"99999999999999999999999999x", std::nullopt, IntError::kSyntax},
      {std::string_view("1\0", 2), std::nullopt, IntError::kSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    ExpectInt(ParseInt64(c.in), c.want, c.wantError);
  }
}

TEST(ParseInt64WithinTest, RefusesWellFormedValuesOutsideTheBoundsAsOutOfRange) {
  struct Case {
    std::string_view in;
    int64_t lo, hi;
    std::optional<int64_t> want;  // no value: fails with wantError
    IntError wantError;
  };
  const Case cases[] = {
      {"1", 1, 65535, 1, {}},
      {"65535", 1, 65535, 65535, {}},
      {"0", 1, 65535, std::nullopt, IntError::kRange},
      {"65536", 1, 65535, std::nullopt, IntError::kRange},
      {"-1", -1, 9, -1, {}},
      {"-2", -1, 9, std::nullopt, IntError::kRange},
      {"+9", -1, 9, 9, {}},
      {"9223372036854775808", INT64_MIN, INT64_MAX, std::nullopt, IntError::kRange},
      {"-9223372036854775808", INT64_MIN, INT64_MAX, INT64_MIN, {}},
      // The form is judged before the bounds.
      {"x", 1, 65535, std::nullopt, IntError::kSyntax},
      {"99999999999999999999x", 1, 65535, std::nullopt, IntError::kSyntax},
      {"", 0, 0, std::nullopt, IntError::kSyntax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    ExpectInt(ParseInt64Within(c.in, c.lo, c.hi), c.want, c.wantError);
  }
}

// Results are compared exactly, so the parser has to round "0.52" to the same double as the
// literal 0.52. 1e400 and 1e-400 must be refused instead of becoming infinity or zero.
TEST(ParseFloatTest, AcceptsWholeFiniteDecimalsOnly) {
  struct Case {
    std::string_view in;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"0.52", 0.52},
      {"3600.75", 3600.75},
      {"17", 17.0},
      {"-2.5", -2.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E-2", 0.01},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5x", std::nullopt},
      {"1e", std::nullopt},
      {"0x1p3", std::nullopt},
      {"1_0", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"-infinity", std::nullopt},
      {"1e400", std::nullopt},
      {"1e-400", std::nullopt},
      {"1/123", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(ParseFloat(c.in), c.want);
  }
}

TEST(FieldsTest, SplitsOnRunsOfAsciiWhiteSpace) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"cpu", {"cpu"}},
      {"cpu  100 0\t100\n", {"cpu", "100", "0", "100"}},
      {"  MemTotal:   16314 kB", {"MemTotal:", "16314", "kB"}},
      {"a\r\nb", {"a", "b"}},
      {"0.52 0.58 0.59 1/123 4567\n", {"0.52", "0.58", "0.59", "1/123", "4567"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    std::vector<std::string_view> got;
    std::string_view rest = c.in;
    // An empty view can end the loop because a field that was found has at least one character.
    for (std::string_view f = NextField(rest); !f.empty(); f = NextField(rest)) got.push_back(f);
    EXPECT_EQ(got, c.want);
    EXPECT_TRUE(NextField(rest).empty());

    // Eight slots are more than the five fields of the longest row, so each wanted field has been
    // stored when the loop below reads it.
    std::array<std::string_view, 8> out{};
    ASSERT_EQ(SplitFields(c.in, out), c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) EXPECT_EQ(out[i], c.want[i]) << "field " << i;
  }
}

// Four fields meet two slots: the first two are stored and the result is still 4, which is how a
// caller notices the surplus. An empty span turns the call into a pure count.
TEST(FieldsTest, SplitCountsFieldsBeyondTheOutputSpan) {
  std::array<std::string_view, 2> out{};
  EXPECT_EQ(SplitFields("a b c d", out), 4u);
  EXPECT_EQ(out[0], "a");
  EXPECT_EQ(out[1], "b");
  EXPECT_EQ(SplitFields("a b c d", std::span<std::string_view>()), 4u);
}

}  // namespace
}  // namespace zelvora::text
