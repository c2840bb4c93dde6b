// One row of a table test over a function from text to text: a name for the
// failure trace, the text given and the whole text wanted back.
#pragma once

#include <string>

namespace zelvora::testsupport {

struct TextCase {
  const char* name;
  std::string in;
  std::string want;
};

}  // namespace zelvora::testsupport
