// How many server connections each SQL engine's monitor may hold.
#pragma once

#include <chrono>

#include "internal/collectors/sql/sqlpool.h"

namespace zelvora::collectors {

// At most two connections, one kept idle, each retired five minutes after it
// was made: what a monitor holds on a server it watches stays small, and a
// server that drops idle sessions never sees a very old one.
[[nodiscard]] inline sqlpool::Limits SQLPoolLimits() {
  sqlpool::Limits limits;
  limits.maxOpen = 2;
  limits.maxIdle = 1;
  limits.maxLifetime = std::chrono::minutes(5);
  return limits;
}

}  // namespace zelvora::collectors
