// The MongoDB engine as the driver registry sees it.
#pragma once

#include "internal/collectors/driver.h"
#include "internal/collectors/mongodb/mongodb.h"

namespace zelvora::collectors::mongodb {

inline Result<std::unique_ptr<DBCollector>> MakeCollector(const std::string& url) { return New(url); }

inline constexpr Driver kDriver{{"mongodb", ""}, {}, 4, nullptr, MakeCollector};

}  // namespace zelvora::collectors::mongodb
