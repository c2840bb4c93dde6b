#include "internal/collectors/loadavg/loadavg.h"

#include "internal/platform/fs/file.h"
#include "internal/platform/text/number.h"

namespace zelvora::collectors::loadavg {

void Collector::Collect(aggregate::Window& window) {
  // Any failure (no file, no number) leaves the last load in the window.
  char scratch[256];
  std::string overflow;
  auto content = fs::ReadAll(path_, scratch, overflow);
  if (!content) return;
  std::string_view rest = *content;
  if (auto load = text::ParseFloat(text::NextField(rest))) window.SetLoad(*load);
}

}  // namespace zelvora::collectors::loadavg
