// The system's words for an errno value, as they read inside a longer line
// ("open /x: permission denied", "connect: connection refused").
#pragma once

#include <string>
#include <system_error>

#include "internal/platform/text/ascii.h"

namespace zelvora::text {

// The system's text for `err` exactly as the C library words it ("Permission
// denied"), where a message shows it whole: "stat /x: No such file or directory".
inline std::string SystemReason(int err) { return std::generic_category().message(err); }

// The system's text for `err`, its first letter made small unless the text
// opens with an acronym ("RFS specific error" stays as it is).
inline std::string LowerReason(int err) {
  std::string text = SystemReason(err);
  bool acronym = text.size() >= 2 && text[1] >= 'A' && text[1] <= 'Z';
  if (!text.empty() && !acronym) text[0] = ToLowerASCII(text[0]);
  return text;
}

}  // namespace zelvora::text
