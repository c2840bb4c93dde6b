/*
 * Finds and trims Unicode white space at both ends of UTF-8 text. TrimSpace calls SpaceAtStart and
 * SpaceAtEnd until they return 0; otherwise they give the byte length of one space. Both try one
 * to three bytes through decode, and bytes it refuses stay in the text.
 */
#include "internal/collectors/redis/space.h"

namespace zelvora::collectors::redis {
namespace {

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes one UTF-8 sequence of exactly `len` bytes; false when it is not one.
bool decode(std::string_view s, size_t len, char32_t& r) {
  if (s.size() < len) return false;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  switch (len) {
    case 1:
      if (b(0) >= 0x80) return false;
      r = b(0);
      return true;
    case 2:
      if ((b(0) & 0xE0) != 0xC0 || (b(1) & 0xC0) != 0x80) return false;
      r = (char32_t{b(0)} & 0x1F) << 6 | (b(1) & 0x3F);
      // Refuses overlong forms: C0 A0 would give 0x20, which has a one-byte encoding.
      return r >= 0x80;
    case 3:
      if ((b(0) & 0xF0) != 0xE0 || (b(1) & 0xC0) != 0x80 || (b(2) & 0xC0) != 0x80) return false;
      r = (char32_t{b(0)} & 0x0F) << 12 | (char32_t{b(1)} & 0x3F) << 6 | (b(2) & 0x3F);
      return r >= 0x800;
    default:
      return false;
  }
}

}  // namespace

// Every space character is one, two or three bytes long in UTF-8.
size_t SpaceAtStart(std::string_view s) {
  for (size_t len = 1; len <= 3; len++) {
    char32_t r;
    if (decode(s, len, r)) return isSpaceRune(r) ? len : 0;
  }
  return 0;
}

size_t SpaceAtEnd(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); len++) {
    char32_t r;
    // Shorter tails of a longer character fail, since a continuation byte cannot lead: for E3 80
    // 80 (0x3000) only length 3 decodes.
    if (decode(s.substr(s.size() - len), len, r)) return isSpaceRune(r) ? len : 0;
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAtStart(s)) s.remove_prefix(n);
  while (size_t n = SpaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

}  // namespace zelvora::collectors::redis
