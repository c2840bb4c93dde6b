// Error texts for this room's functions, which put the system's words inside
// a longer line ("open /x: permission denied").
#pragma once

#include <string>
#include <system_error>

#include "internal/platform/text/ascii.h"

namespace zelvora::fs {

// The system's text for an errno value, starting in lower case.
inline std::string LowerReason(int err) {
  std::string text = std::generic_category().message(err);
  if (!text.empty()) text[0] = text::ToLowerASCII(text[0]);
  return text;
}

}  // namespace zelvora::fs
