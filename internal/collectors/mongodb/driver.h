// The MongoDB engine as the driver registry sees it before loading it; its
// set-up and factory are in module.cpp.
#pragma once

#include <array>
#include <string_view>

#include "internal/collectors/driver.h"

namespace zelvora::collectors::mongodb {

extern const Module kModule;

// The SASL library's plugin directory and configuration directory: libmongoc
// starts it at its set-up, which loads every plugin found there. Without them
// it uses its packaged directory.
inline constexpr std::array<std::string_view, 2> kSASLVariables = {"SASL_PATH", "SASL_CONF_PATH"};

inline constexpr Driver kDriver{.listed = {"mongodb", ""},
                                .wireCode = 4,
                                .module = "mongodb",
                                .clientPackage = "libmongoc-1.0-0",
                                .withheldVariables = kSASLVariables};

}  // namespace zelvora::collectors::mongodb
