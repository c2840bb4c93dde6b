// The one table of engines. Each engine's directory defines its Driver
// (names, payload code, library set-up, factory); this table lists them, and
// everything that names or builds an engine reads it: the manager's factory,
// the payload's driver code, the "supported" lists of the error and usage
// texts. Adding an engine is its directory plus one line in registry.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/collectors/driver.h"
#include "internal/platform/result/result.h"

namespace zelvora::dbmanager {

// Every engine, in the order the "supported" lists show them.
[[nodiscard]] std::span<const collectors::Driver* const> Drivers();

// The listed names in table order, comma-separated
// ("mysql, mariadb, postgres, redis, mongodb, sqlite").
[[nodiscard]] std::string SupportedNames();

// The payload's driver code for a listed name; 0 for any other name.
[[nodiscard]] uint8_t DriverID(std::string_view name);

// Builds the collector for one monitor list entry, by driver name. The
// engine's library set-up runs once, before its first build; an unknown name
// is refused with the supported list.
[[nodiscard]] Result<std::unique_ptr<collectors::DBCollector>> NewCollector(const std::string& driver,
                                                                            const std::string& url);

}  // namespace zelvora::dbmanager
