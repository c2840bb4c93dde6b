// The PostgreSQL engine as the driver registry sees it before loading it; its
// set-up and factory are in module.cpp. libpq's variables (all named PG...)
// are taken from the environment at start-up and handed to the set-up.
#pragma once

#include "internal/collectors/driver.h"

namespace zelvora::collectors::postgres {

extern const Module kModule;

inline constexpr Driver kDriver{.listed = {"postgres", ""},
                                 .alias = "postgresql",
                                 .wireCode = 2,
                                 .module = "postgres",
                                 .clientPackage = "libpq5",
                                 .environmentPrefix = "PG"};

}  // namespace zelvora::collectors::postgres
