// What the driver registry knows of one engine: the names a monitor list
// entry may give it, the code the payload carries for it, the library set-up
// it needs once per process, and how a collector is built. Each engine's
// directory defines its Driver in driver.cpp; the registry lists them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/collectors/collector.h"
#include "internal/platform/result/result.h"

namespace zelvora::collectors {

struct Driver {
  // The names shown in the "supported" lists, in order; unused slots empty.
  std::array<std::string_view, 2> listed;
  // Also accepted, never shown.
  std::string_view alias;
  uint8_t wireCode = 0;
  // Process-wide library set-up, run once before the engine's first build,
  // under the registry's lock; null when the engine needs none.
  void (*setUp)() = nullptr;
  Result<std::unique_ptr<DBCollector>> (*make)(const std::string& url) = nullptr;

  // True for every name the entry may give, listed or alias.
  [[nodiscard]] constexpr bool Accepts(std::string_view name) const {
    if (name.empty()) return false;
    return name == listed[0] || name == listed[1] || name == alias;
  }
};

}  // namespace zelvora::collectors
