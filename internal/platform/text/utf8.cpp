/*
 * Decodes the character at the front of a view and classifies code points as white space. A
 * malformed start is reported as width 0 and rune 0, and the caller decides how far to move on.
 */
#include "internal/platform/text/utf8.h"

namespace zelvora::text {

UTF8Char DecodeUTF8(std::string_view s) {
  if (s.empty()) return {0, 0};
  // Plain char may be signed, in which case bytes from 0x80 up would compare as negative numbers.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};

  // The lead byte gives the length; the bounds on the second byte rule out
  // what the lead alone cannot.
  size_t width = 0;
  char32_t rune = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 are left out: they could only encode values below 0x80, which fit in one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // past U+10FFFF
  } else {
    return {0, 0};
  }
  if (s.size() < width) return {0, 0};
  for (size_t i = 1; i < width; ++i) {
    unsigned char b = byte(i);
    unsigned char min = i == 1 ? lo : 0x80;
    unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {0, 0};
    // Each continuation byte adds six bits: for C3 A9 the lead leaves 3, and 3 << 6 | 0x29 is
    // 0xE9.
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, width};
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace zelvora::text
