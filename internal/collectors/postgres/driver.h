// The PostgreSQL engine as the driver registry sees it. Its environment
// snapshot is taken at start-up (SnapshotEnvironment), not here: it must come
// before any thread exists.
#pragma once

#include "internal/collectors/driver.h"
#include "internal/collectors/postgres/postgres.h"

namespace zelvora::collectors::postgres {

inline Result<std::unique_ptr<DBCollector>> MakeCollector(const std::string& url) { return New(url); }

inline constexpr Driver kDriver{{"postgres", ""}, "postgresql", 2, nullptr, MakeCollector};

}  // namespace zelvora::collectors::postgres
