// The SQLite engine as the driver registry sees it: no client library, built
// into the executable; its factory is in module.cpp.
#pragma once

#include "internal/collectors/driver.h"

namespace zelvora::collectors::sqlite {

extern const Module kModule;

inline constexpr Driver kDriver{.listed = {"sqlite", ""}, .wireCode = 5, .builtIn = &kModule};

}  // namespace zelvora::collectors::sqlite
