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

// `s` as it is when a terminal or a log reader would just print it, else
// Quote(s). Quoted are texts that are not valid UTF-8 or hold a character that
// would act rather than print: a control (C0, DEL, C1, so a newline that would
// start a line of its own and ESC that would drive the terminal), the line and
// paragraph separators, and the bidirectional overrides that reorder what
// follows them. For names and texts from the monitor list, servers and client
// libraries, most of which print as they are.
[[nodiscard]] std::string QuoteIfUnsafe(std::string_view s);

}  // namespace zelvora::text
