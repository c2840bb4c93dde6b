// The SQLite engine as the driver registry sees it: no client library, built
// into the executable.
#pragma once

#include "internal/collectors/driver.h"
#include "internal/collectors/sqlite/sqlite.h"

namespace zelvora::collectors::sqlite {

inline Result<std::unique_ptr<DBCollector>> MakeCollector(const std::string& url) { return New(url); }

inline constexpr Driver kDriver{{"sqlite", ""}, {}, 5, nullptr, MakeCollector};

}  // namespace zelvora::collectors::sqlite
