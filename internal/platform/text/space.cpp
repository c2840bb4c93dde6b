#include "internal/platform/text/space.h"

#include "internal/platform/text/utf8.h"

namespace zelvora::text {

size_t SpaceAtStart(std::string_view s) {
  UTF8Char c = DecodeUTF8(s);
  return c.width > 0 && IsUnicodeSpace(c.rune) ? c.width : 0;
}

// Every space character is one, two or three bytes long in UTF-8, so the last
// character is looked for at each of those widths.
size_t SpaceAtEnd(std::string_view s) {
  for (size_t len = 1; len <= 3 && len <= s.size(); len++) {
    UTF8Char c = DecodeUTF8(s.substr(s.size() - len));
    if (c.width == len) return IsUnicodeSpace(c.rune) ? len : 0;
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAtStart(s)) s.remove_prefix(n);
  while (size_t n = SpaceAtEnd(s)) s.remove_suffix(n);
  return s;
}

}  // namespace zelvora::text
