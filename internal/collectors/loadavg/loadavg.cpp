#include "internal/collectors/loadavg/loadavg.h"

#include "internal/collectors/first_number.h"

namespace zelvora::collectors::loadavg {

void Collector::Collect(aggregate::Window& window) {
  // Any failure (no file, no number) leaves the last load in the window.
  if (auto load = ReadFirstNumber(path_)) window.SetLoad(*load);
}

}  // namespace zelvora::collectors::loadavg
