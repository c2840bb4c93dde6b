// The Redis engine as the driver registry sees it before loading it; its
// factory is in module.cpp.
#pragma once

#include "internal/collectors/driver.h"

namespace zelvora::collectors::redis {

extern const Module kModule;

inline constexpr Driver kDriver{.listed = {"redis", ""}, .wireCode = 3, .module = "redis"};

}  // namespace zelvora::collectors::redis
