/*
 * Tests the number and string formatters on their own, then the Writer that combines them. The
 * tables pin exact text, because a parser would accept many spellings of the same value. The later
 * tests feed whole documents to nlohmann::json and compare what comes back, which catches output
 * that looks right but reads differently.
 */
#include "internal/platform/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "tests/support/text_case.h"

namespace zelvora::json {
namespace {

// Rows sit on both sides of each change of notation: 0.000001 is plain and 1e-7 is not, 1e20 is
// plain and 1e21 is not. The last row's literal has no exact double and rounds to 2^64. Its
// shortest digits are 18446744073709552, and three zeros pad them to twenty places.
TEST(FormatFloatTest, WritesShortestTextInTheServersNotation) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {25, "25"},
      {-25, "-25"},
      {12, "12"},
      {0.1, "0.1"},
      {-0.1, "-0.1"},
      {33.333333333333336, "33.333333333333336"},
      {66.66666666666667, "66.66666666666667"},
      {100.0 / 3.0, "33.333333333333336"},
      {1.5, "1.5"},
      {-273.15, "-273.15"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.2345e22, "1.2345e+22"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {18446744073709551615.0, "18446744073709552000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = FormatFloat(c.in);
    // ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

// Kept apart from the row for 0 above, since 0.0 == -0.0 and only the written text tells them
// apart.
TEST(FormatFloatTest, NegativeZeroKeepsItsSign) {
  auto got = FormatFloat(-0.0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "-0");
}

TEST(FormatFloatTest, RefusesNonFiniteValues) {
  struct Case {
    const char* name;
    double in;
  };
  const Case cases[] = {
      {"nan", std::numeric_limits<double>::quiet_NaN()},
      {"-nan", -std::numeric_limits<double>::quiet_NaN()},
      {"+inf", std::numeric_limits<double>::infinity()},
      {"-inf", -std::numeric_limits<double>::infinity()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = FormatFloat(c.in);
    ASSERT_FALSE(got.has_value());
    // Compares just the part the messages share, as their endings name different values.
    EXPECT_NE(got.error().message.find("unsupported value"), std::string::npos) << got.error().message;
  }
}

TEST(AppendQuotedTest, EscapesWhatJsonAndHtmlNeed) {
  const testsupport::TextCase cases[] = {
      {"empty", "", R"("")"},
      {"plain", "web-01", R"("web-01")"},
      {"quote", "a\"b", R"("a\"b")"},
      {"backslash", "C:\\dir", R"("C:\\dir")"},
      {"html", "<a href=x>&amp;</a>", R"("\u003ca href=x\u003e\u0026amp;\u003c/a\u003e")"},
      {"short control forms", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"del kept", "\x7f", "\"\x7f\""},
      {"two-byte utf8 kept", "Zürich", "\"Zürich\""},
      {"three-byte utf8 kept", "€ 5", "\"€ 5\""},
      {"four-byte utf8 kept", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"line separator kept", "\xE2\x80\xA8", "\"\xE2\x80\xA8\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"latin1 byte", "caf\xE9", R"("caf\ufffd")"},
      {"truncated sequence at end", "x\xE2\x82", R"("x\ufffd\ufffd")"},
      {"overlong slash", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"overlong three-byte", "\xE0\x80\xAF", R"("\ufffd\ufffd\ufffd")"},
      {"surrogate half", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"invalid then valid", "\xFF\xC3\xA9", "\"\\ufffd\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from text that is already there shows that the function appends and does not
    // overwrite.
    std::string out = "prefix:";
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want);
  }
}

TEST(WriterTest, PlacesCommasAndColonsInNestedDocuments) {
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.Uint(1);
  w.Key("list");
  w.BeginArray();
  w.Int(-2);
  w.Bool(true);
  // Empty containers in the middle of a list are the delicate case. Opening one clears the comma
  // flag and nothing inside sets it again, so closing it must, or the next element would follow
  // without a comma.
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.String("x");
  w.EndArray();
  w.Key("f");
  ASSERT_TRUE(w.Float(2.5).has_value());
  w.Key("o");
  w.BeginObject();
  w.Key("b");
  w.Bool(false);
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(w.View(), R"({"a":1,"list":[-2,true,{},[],"x"],"f":2.5,"o":{"b":false}})");
}

// Null is placed after a key, after another null and before a number, so a missing or extra comma
// would show in each position.
TEST(WriterTest, NullTakesTheCommaOfAnyOtherValue) {
  Writer w;
  w.BeginObject();
  w.Key("a");
  w.Null();
  w.Key("b");
  w.BeginArray();
  w.Null();
  w.Null();
  w.Uint(1);
  w.EndArray();
  w.Key("c");
  w.Null();
  w.EndObject();
  EXPECT_EQ(w.View(), R"({"a":null,"b":[null,null,1],"c":null})");
}

// Each shorthand writes what Key plus its value would, commas included, so
// documents built either way are byte-identical.
TEST(WriterTest, MembersWriteKeyAndValueInOneCall) {
  struct Case {
    const char* name;
    // The lambdas in the table capture nothing, so they convert to this plain function pointer.
    void (*member)(Writer&);
    const char* want;
  };
  const Case cases[] = {
      {"string, escaped", [](Writer& w) { w.StringMember("k<", "a\"b&"); }, R"("k\u003c":"a\"b\u0026")"},
      {"empty string stays a string", [](Writer& w) { w.StringMember("k", ""); }, R"("k":"")"},
      {"unsigned, full range", [](Writer& w) { w.UintMember("u", UINT64_MAX); }, R"("u":18446744073709551615)"},
      {"signed, negative", [](Writer& w) { w.IntMember("i", INT64_MIN); }, R"("i":-9223372036854775808)"},
      {"bool", [](Writer& w) { w.BoolMember("b", false); }, R"("b":false)"},
      {"text present", [](Writer& w) { w.TextOrNullMember("e", "refused"); }, R"("e":"refused")"},
      {"empty text is null", [](Writer& w) { w.TextOrNullMember("e", ""); }, R"("e":null)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Between two other members, so a missing or doubled comma shows.
    Writer w;
    w.BeginObject();
    w.Key("first");
    w.Uint(1);
    c.member(w);
    w.Key("last");
    w.Null();
    w.EndObject();
    // The fixed text on either side holds the commas, so each want is the bare member without any.
    EXPECT_EQ(w.View(), std::string(R"({"first":1,)") + c.want + R"(,"last":null})");
  }
}

// The largest uint64_t does not fit an int64_t, and the smallest int64_t has no positive
// counterpart, so a detour through the other type or through negation would show here.
TEST(WriterTest, IntegersCoverTheirFullRange) {
  Writer w;
  w.BeginArray();
  w.Uint(std::numeric_limits<uint64_t>::max());
  w.Int(std::numeric_limits<int64_t>::min());
  w.Uint(0);
  w.EndArray();
  // Take moves the text out, so the writer is not used again after this.
  EXPECT_EQ(w.Take(), "[18446744073709551615,-9223372036854775808,0]");
}

TEST(WriterTest, FloatFailsOnNonFiniteAndWritesNothing) {
  Writer w;
  w.BeginArray();
  EXPECT_FALSE(w.Float(std::numeric_limits<double>::infinity()).has_value());
  // Only the opening bracket is left, so nothing of the refused value reached the output.
  EXPECT_EQ(w.View(), "[");
}

// Comparing bits is stricter than ==, which treats 0.0 and -0.0 as equal. Copying with memcpy is a
// defined way to read a double's bytes as an integer.
uint64_t Bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

// A reader must get back exactly the bits and bytes that went in. Negative
// zero is left out: this parser reads "-0" as the integer 0.
TEST(WriterTest, ReadsBackBitExactWithAnIndependentParser) {
  // Hand-picked values near the edges: 1e-6 and 9.99e-7, 9.99999e20 and 1e21, then the smallest
  // subnormal, the smallest normal and the largest double.
  std::vector<double> values = {0.0,      0.1,        1.0 / 3,   2.0 / 3 * 100, 1e-6,
                                9.99e-7,  1e21,     9.99999e20, 1e-300,   5e-324,        1.7976931348623157e308,
                                -4.2e-12, 3.14159,  1e15,       123456.5, 2.2250738585072014e-308};
  // A fixed seed makes this generator yield the same bit patterns on every run, so a failure can
  // be repeated.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 2000; i++) {
    uint64_t b = rng();
    double d;
    std::memcpy(&d, &b, sizeof d);
    // Random bits spread the values over the whole exponent range. Patterns that happen to be NaN
    // or infinite are dropped, because Float would refuse them.
    if (std::isfinite(d)) values.push_back(d);
  }
  // Random bits rarely land in 0 to 100, so values of that everyday size are added separately.
  std::uniform_real_distribution<double> pct(0, 100);
  for (int i = 0; i < 500; i++) values.push_back(pct(rng));

  std::vector<std::string> strings = {"", "plain", "q\"b\\s", "<>&", std::string("\0\x1f\x7f", 3), "Zürich €",
                                      "\xF0\x9F\x98\x80", "\n\r\t\b\f"};

  Writer w;
  w.BeginObject();
  w.Key("numbers");
  w.BeginArray();
  for (double v : values) ASSERT_TRUE(w.Float(v).has_value());
  w.EndArray();
  w.Key("strings");
  w.BeginArray();
  for (const auto& s : strings) w.String(s);
  w.EndArray();
  w.EndObject();

  auto doc = nlohmann::json::parse(w.View());
  const auto& numbers = doc.at("numbers");
  // The sizes must agree first, as the loop indexes the parsed array by the length of the input.
  ASSERT_EQ(numbers.size(), values.size());
  for (size_t i = 0; i < values.size(); i++) {
    // Safe to dereference, since Float has already accepted this same value above.
    SCOPED_TRACE(*FormatFloat(values[i]));
    // Whole numbers are written without a point, so the parser holds 1e15 as an integer and
    // get<double> converts it back, here without loss.
    EXPECT_EQ(Bits(numbers[i].get<double>()), Bits(values[i]));
  }
  const auto& got = doc.at("strings");
  ASSERT_EQ(got.size(), strings.size());
  for (size_t i = 0; i < strings.size(); i++) EXPECT_EQ(got[i].get<std::string>(), strings[i]);
}

TEST(WriterTest, InvalidUtf8StillParses) {
  Writer w;
  // A string on its own is a complete JSON document. C3 announces a two-byte character but '('
  // cannot continue it, so only C3 is replaced and the bracket stays. EF BF BD in the expectation
  // is U+FFFD in UTF-8.
  w.String("ok\xC3(\xFF");
  auto parsed = nlohmann::json::parse(w.View());
  EXPECT_EQ(parsed.get<std::string>(), "ok\xEF\xBF\xBD(\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zelvora::json
