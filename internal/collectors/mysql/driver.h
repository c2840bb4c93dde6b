// The MySQL and MariaDB engine as the driver registry sees it.
#pragma once

#include "internal/collectors/driver.h"
#include "internal/collectors/mysql/conn.h"
#include "internal/collectors/mysql/mysql.h"

namespace zelvora::collectors::mysql {

inline Result<std::unique_ptr<DBCollector>> MakeCollector(const std::string& url) { return New(url); }

inline constexpr Driver kDriver{{"mysql", "mariadb"}, {}, 1, InitLibrary, MakeCollector};

}  // namespace zelvora::collectors::mysql
