/*
 * Tests the decoder in two ways: a table of chosen sequences at the edges of each length, and a
 * sweep from 0 to U+FFFF against a small encoder written here. Malformed rows expect both width
 * and rune to be 0. IsUnicodeSpace is tested on a list of spaces and on a list of code points
 * beside them or resembling them.
 */
#include "internal/platform/text/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace zelvora::text {
namespace {

// The lowest and highest rows mark where the length changes: 0x7FF is the last value in two bytes
// and 0x800 the first in three. The overlong rows are their counterparts, as E0 9F BF would carry
// 0x7FF, a value that fits in two bytes.
TEST(DecodeUTF8Test, TakesOnlyWellFormedCharacters) {
  struct Case {
    const char* name;
    std::string_view in;
    char32_t wantRune;
    size_t wantWidth;  // 0: not well formed
  };
  // The "\xc3" "a" row is split into two literals because a hex escape takes in each hex digit
  // that follows, and 'a' is one.
  const Case cases[] = {
      {"ASCII", "a", 'a', 1},
      {"NUL is a character", std::string_view("\0x", 2), 0, 1},
      {"only the first character", "ab", 'a', 1},
      {"two bytes, lowest", "\xc2\x80", 0x80, 2},
      {"two bytes", "\xc3\xa9!", 0xE9, 2},
      {"two bytes, highest", "\xdf\xbf", 0x7FF, 2},
      {"three bytes, lowest", "\xe0\xa0\x80", 0x800, 3},
      {"three bytes", "\xe2\x80\xa8", 0x2028, 3},
      {"just below the surrogates", "\xed\x9f\xbf", 0xD7FF, 3},
      {"just above the surrogates", "\xee\x80\x80", 0xE000, 3},
      {"three bytes, highest", "\xef\xbf\xbf", 0xFFFF, 3},
      {"four bytes, lowest", "\xf0\x90\x80\x80", 0x10000, 4},
      {"four bytes", "\xf0\x9f\x98\x80", 0x1F600, 4},
      {"four bytes, highest", "\xf4\x8f\xbf\xbf", 0x10FFFF, 4},

      {"empty", "", 0, 0},
      {"stray continuation byte", "\x80", 0, 0},
      {"overlong two bytes (C0)", "\xc0\xaf", 0, 0},
      {"overlong two bytes (C1)", "\xc1\xbf", 0, 0},
      {"overlong three bytes", "\xe0\x9f\xbf", 0, 0},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", 0, 0},
      {"first surrogate", "\xed\xa0\x80", 0, 0},
      {"last surrogate", "\xed\xbf\xbf", 0, 0},
      {"past U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
      {"lead byte F5", "\xf5\x80\x80\x80", 0, 0},
      {"lead byte FF", "\xff", 0, 0},
      {"cut short after the lead", "\xe2", 0, 0},
      {"cut short before the last byte", "\xe2\x80", 0, 0},
      {"four bytes cut short", "\xf0\x9f\x98", 0, 0},
      {"ASCII where a continuation belongs", "\xc3" "a", 0, 0},
      {"a new lead where a continuation belongs", "\xe2\xc3\xa9", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UTF8Char got = DecodeUTF8(c.in);
    EXPECT_EQ(got.width, c.wantWidth);
    EXPECT_EQ(static_cast<uint32_t>(got.rune), static_cast<uint32_t>(c.wantRune));
  }
}

// The range U+2000 to U+200A is probed at both ends and in the middle, with U+1FFF and U+200B just
// outside it in the second list.
TEST(IsUnicodeSpaceTest, KnowsEveryWhiteSpaceCharacterAndItsNeighbours) {
  const char32_t spaces[] = {'\t', '\n', '\v', '\f', '\r', ' ', 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                             0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // The cast is needed to stream the code point as a number; C++20 deletes the narrow stream
  // output of char32_t.
  for (char32_t r : spaces) EXPECT_TRUE(IsUnicodeSpace(r)) << std::hex << static_cast<uint32_t>(r);
  // Each just beside a space, or looking like one without being white space
  // (zero width space U+200B, byte order mark U+FEFF, NUL, U+001C to U+001F).
  const char32_t others[] = {0, 0x08, 0x0E, 0x1C, 0x1F, '!', 0x84, 0x86, 0x9F, 0xA1, 0x167F, 0x1681, 0x180E,
                             0x1FFF, 0x200B, 0x2027, 0x202A, 0x202E, 0x2030, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF};
  for (char32_t r : others) EXPECT_FALSE(IsUnicodeSpace(r)) << std::hex << static_cast<uint32_t>(r);
}

// Every two-byte and three-byte sequence decodes to the code point whose
// encoding it is, and nothing else decodes: a check against a plain encoder.
TEST(DecodeUTF8Test, AgreesWithAnEncoderOverTheBasicPlane) {
  // Handles values up to 0xFFFF, which is as far as the sweep goes: U+20AC becomes E2 82 AC. It
  // encodes surrogates like other values, which yields the three-byte forms the decoder must
  // refuse.
  auto encode = [](char32_t r) {
    std::string out;
    if (r < 0x80) {
      out += static_cast<char>(r);
    } else if (r < 0x800) {
      out += static_cast<char>(0xC0 | (r >> 6));
      out += static_cast<char>(0x80 | (r & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (r >> 12));
      out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (r & 0x3F));
    }
    return out;
  };
  // char32_t is wider than 16 bits, so r can step past 0xFFFF and end the loop.
  for (char32_t r = 0; r <= 0xFFFF; ++r) {
    std::string bytes = encode(r);
    UTF8Char got = DecodeUTF8(bytes);
    bool surrogate = r >= 0xD800 && r <= 0xDFFF;
    if (surrogate) {
      // An ASSERT ends the sweep at the first mismatch, which keeps a broken decoder from
      // reporting thousands of failures.
      ASSERT_EQ(got.width, 0u) << std::hex << static_cast<uint32_t>(r);
    } else {
      ASSERT_EQ(got.width, bytes.size()) << std::hex << static_cast<uint32_t>(r);
      ASSERT_EQ(static_cast<uint32_t>(got.rune), static_cast<uint32_t>(r));
    }
  }
}

}  // namespace
}  // namespace zelvora::text
