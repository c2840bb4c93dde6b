// The Redis engine as the driver registry sees it before loading it; its
// factory is in module.cpp.
#pragma once

#include "internal/collectors/driver.h"

namespace zelvora::collectors::redis {

extern const Module kModule;

inline constexpr Driver kDriver{{"redis", ""}, {}, 3, "redis", {}};

}  // namespace zelvora::collectors::redis
