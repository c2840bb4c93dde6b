// UTF-8 decoding one character at a time, for code that handles each byte of
// an invalid sequence on its own (quoting, escaping, trimming) instead of
// giving up on the whole text.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelvora::text {

struct UTF8Char {
  char32_t rune;  // the code point; 0 when width is 0
  size_t width;   // bytes it takes, 1 to 4; 0 when the text does not start with a well-formed character
};

// The first character of `s`. Well formed as Unicode defines it: overlong
// forms, surrogates (U+D800 to U+DFFF), values past U+10FFFF, stray
// continuation bytes and sequences cut short all give width 0, as does an
// empty text.
[[nodiscard]] UTF8Char DecodeUTF8(std::string_view s);

// True for Unicode's white space (the White_Space property): the ASCII blank
// and \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
[[nodiscard]] bool IsUnicodeSpace(char32_t r);

}  // namespace zelvora::text
