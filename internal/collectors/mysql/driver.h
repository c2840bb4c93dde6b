// The MySQL and MariaDB engine as the driver registry sees it before loading
// it; its set-up and factory are in module.cpp.
#pragma once

#include "internal/collectors/driver.h"

namespace zelvora::collectors::mysql {

extern const Module kModule;

inline constexpr Driver kDriver{
    .listed = {"mysql", "mariadb"}, .wireCode = 1, .module = "mysql", .clientPackage = "libmariadb3"};

}  // namespace zelvora::collectors::mysql
