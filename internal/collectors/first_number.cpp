#include "internal/collectors/first_number.h"

#include <string_view>

#include "internal/platform/fs/file.h"
#include "internal/platform/text/number.h"

namespace zelvora::collectors {

std::optional<double> ReadFirstNumber(const std::string& path) {
  // Both files hold well under a line; the scratch buffer covers them without
  // an allocation, and a longer file still reads through the overflow.
  char scratch[256];
  std::string overflow;
  auto content = fs::ReadAll(path, scratch, overflow);
  if (!content) return std::nullopt;
  std::string_view rest = *content;
  return text::ParseFloat(text::NextField(rest));
}

}  // namespace zelvora::collectors
