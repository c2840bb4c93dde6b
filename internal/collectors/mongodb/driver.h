// The MongoDB engine as the driver registry sees it before loading it; its
// set-up and factory are in module.cpp.
#pragma once

#include "internal/collectors/driver.h"

namespace zelvora::collectors::mongodb {

extern const Module kModule;

inline constexpr Driver kDriver{
    .listed = {"mongodb", ""}, .wireCode = 4, .module = "mongodb", .clientPackage = "libmongoc-1.0-0"};

}  // namespace zelvora::collectors::mongodb
