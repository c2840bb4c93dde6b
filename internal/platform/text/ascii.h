// ASCII letter case for the words protocols and settings compare without
// regard to case (schemes, option names, keywords). Only A-Z and a-z are
// touched: bytes beyond ASCII pass through unchanged, and the C locale's
// rules never come into it.
#pragma once

#include <string>
#include <string_view>

namespace zelvora::text {

[[nodiscard]] constexpr char ToLowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with every ASCII capital letter made small.
[[nodiscard]] std::string ToLowerASCII(std::string_view s);

// `s` with every ASCII small letter made a capital.
[[nodiscard]] std::string ToUpperASCII(std::string_view s);

// True when `a` and `b` are the same once both are lower-cased as above.
[[nodiscard]] bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace zelvora::text
