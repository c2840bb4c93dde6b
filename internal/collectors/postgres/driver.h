// The PostgreSQL engine as the driver registry sees it; its factory is in
// module.cpp. Built into the executable for now: its environment snapshot is
// taken at start-up, before any thread exists (SnapshotEnvironment).
#pragma once

#include "internal/collectors/driver.h"

namespace zelvora::collectors::postgres {

extern const Module kModule;

inline constexpr Driver kDriver{{"postgres", ""}, "postgresql", 2, {}, "libpq5", &kModule};

}  // namespace zelvora::collectors::postgres
