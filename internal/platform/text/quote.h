// Quoting of arbitrary bytes for messages: the text in double quotes with
// backslash escapes, so that an operator sees exactly which bytes a word held
// (control characters, stray invalid UTF-8, look-alike spaces) in one line.
#pragma once

#include <string>
#include <string_view>

namespace zelvora::text {

// Returns `s` in double quotes. Quotation mark and backslash are escaped with a
// backslash; \a \b \f \n \r \t \v stand for their control characters; other
// ASCII controls and every byte that is not part of valid UTF-8 are written as
// \xNN; printable characters are kept as UTF-8, and non-printable ones (C1
// controls, spaces other than U+0020, format characters, private use,
// noncharacters) as \uNNNN or \UNNNNNNNN. Hex digits are lower case.
[[nodiscard]] std::string Quote(std::string_view s);

// `s` unchanged when it is valid UTF-8 and holds no character that would
// disturb a terminal or a line of a log (C0 controls, DEL, C1 controls, the
// line and paragraph separators, the bidirectional embeddings, overrides and
// isolates); Quote(s) otherwise. For a word an operator supplied, echoed
// inside a line: the usual name reads as itself, while one that carries a
// newline or an escape sequence can neither forge a line nor reach the
// terminal.
[[nodiscard]] std::string QuoteIfUnsafe(std::string_view s);

}  // namespace zelvora::text
