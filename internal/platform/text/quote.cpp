#include "internal/platform/text/quote.h"

#include <cstdint>

#include "internal/platform/text/utf8.h"

namespace zelvora::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Both ends are inclusive.
struct Range {
  char32_t first;
  char32_t last;
};

// Characters outside ASCII that are not shown as themselves: controls, spaces
// and separators other than U+0020, format characters, private use areas,
// noncharacters and the planes that hold no assigned character. Sorted.
constexpr Range kNotPrintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},
    {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x323B0, 0xE00FF},
    {0xE01F0, 0x10FFFF},
};

// ASCII is settled first, as the table starts at U+0080. The early exit relies on the table's
// order: U+00E9 lies past the first two ranges and below 0x0600, so it is printable after three
// steps.
bool Printable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  for (const Range& range : kNotPrintable) {
    if (r < range.first) return true;
    if (r <= range.last) return false;
  }
  return true;
}

// Writes the highest digit first and keeps leading zeros: 0x85 with four digits becomes 0085.
void AppendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// Characters a terminal would not just print.
bool Disturbs(char32_t r) {
  return r < 0x20 || (r >= 0x7f && r <= 0x9f) || r == 0x2028 || r == 0x2029 || (r >= 0x202a && r <= 0x202e) ||
         (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

std::string QuoteIfUnsafe(std::string_view s) {
  for (std::string_view rest = s; !rest.empty();) {
    UTF8Char c = DecodeUTF8(rest);
    if (c.width == 0 || Disturbs(c.rune)) return Quote(s);
    rest.remove_prefix(c.width);
  }
  return std::string(s);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    UTF8Char d = DecodeUTF8(s);
    // Only the offending byte is escaped, and decoding resumes at the next one: E2 86 followed by
    // 'z' gives two escapes and a plain z.
    if (d.width == 0) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    char32_t r = d.rune;
    // Both characters are printable too, so they must be caught before the Printable branch copies
    // them unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (Printable(r)) {
      out.append(s.substr(0, d.width));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

}  // namespace zelvora::text
