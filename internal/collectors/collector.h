// The two collector interfaces. Host collectors read a local source on every
// tick; database collectors (`dbCollector`) hold a client to one monitored
// database. Both add readings to the open window and never report failure: a
// reading that cannot be taken simply adds nothing.
#pragma once

#include <string_view>

#include "internal/aggregate/window.h"

namespace zelvora::collectors {

class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Collect(aggregate::Window& window) = 0;
  [[nodiscard]] virtual std::string_view Name() const = 0;
};

// Close releases the client and is called at most once, never while Collect
// runs; Collect is never called after Close. Each engine bounds one Collect
// by its own deadline.
class dbCollector {
 public:
  virtual ~dbCollector() = default;
  virtual void Close() = 0;
  virtual void Collect(aggregate::Window& window) = 0;
  [[nodiscard]] virtual std::string_view Name() const = 0;
};

}  // namespace zelvora::collectors
