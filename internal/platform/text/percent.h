// Percent-decoding of connection-string parts ("%40" → "@").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvora::text {

// Decodes every "%XX" (hexadecimal, either case). A "%" not followed by two
// hexadecimal digits fails. When `plusAsSpace`, "+" becomes a blank (query
// values).
std::optional<std::string> PercentDecode(std::string_view s, bool plusAsSpace = false);

}  // namespace zelvora::text
