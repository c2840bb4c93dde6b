// The MySQL and MariaDB engine as the driver registry sees it before loading
// it; its set-up and factory are in module.cpp.
#pragma once

#include <array>
#include <string_view>

#include "internal/collectors/driver.h"

namespace zelvora::collectors::mysql {

extern const Module kModule;

// The library's plugin variables: the plugins it loads at its set-up, and
// the directory it loads every plugin from. Without them it loads only the
// plugins a server's answer asks for (caching_sha2_password for MySQL 8), and
// only from the directory its package installs them in.
inline constexpr std::array<std::string_view, 2> kPluginVariables = {"LIBMYSQL_PLUGINS", "MARIADB_PLUGIN_DIR"};

inline constexpr Driver kDriver{.listed = {"mysql", "mariadb"},
                                .wireCode = 1,
                                .module = "mysql",
                                .clientPackage = "libmariadb3",
                                .withheldVariables = kPluginVariables};

}  // namespace zelvora::collectors::mysql
