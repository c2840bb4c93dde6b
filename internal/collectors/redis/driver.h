// The Redis engine as the driver registry sees it.
#pragma once

#include "internal/collectors/driver.h"
#include "internal/collectors/redis/redis.h"

namespace zelvora::collectors::redis {

inline Result<std::unique_ptr<DBCollector>> MakeCollector(const std::string& url) { return New(url); }

inline constexpr Driver kDriver{{"redis", ""}, {}, 3, nullptr, MakeCollector};

}  // namespace zelvora::collectors::redis
