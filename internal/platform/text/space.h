// White space as Unicode defines it, for trimming texts that come from
// operators and servers: the ASCII blanks and controls \t \n \v \f \r, and the
// non-ASCII space characters (next line, no-break space, the typographic
// spaces, line and paragraph separators, ideographic space) in UTF-8.
#pragma once

#include <cstddef>
#include <string_view>

namespace zelvora::text {

// The length of the white-space character at the start of `s`, or 0.
size_t SpaceAtStart(std::string_view s);
// The length of the white-space character at the end of `s`, or 0.
size_t SpaceAtEnd(std::string_view s);
// `s` without white space at either end.
std::string_view TrimSpace(std::string_view s);

}  // namespace zelvora::text
