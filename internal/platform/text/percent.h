// Percent-decoding of connection-string parts ("%40" → "@").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvora::text {

// The value of one hexadecimal digit (either case), or -1 for any other byte.
[[nodiscard]] constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes every "%XX" (hexadecimal, either case). A "%" not followed by two
// hexadecimal digits fails. When `plusAsSpace`, "+" becomes a blank (query
// values).
std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace = false);

}  // namespace zelvora::text
