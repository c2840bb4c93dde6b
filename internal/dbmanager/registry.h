// The one table of engines. Each engine's directory defines its Driver
// (names, payload code, where its code is) in driver.h; this table lists
// them, and everything that names or builds an engine reads it: the manager's
// factory, the payload's driver code, the "supported" lists of the error and
// usage texts. Adding an engine is its directory plus one line in
// registry.cpp.
//
// A network engine's code is a module loaded the first time a monitor of that
// engine is built, from the engine directory beside the executable only
// (never from a path given by the environment or the monitor list), and kept
// for the life of the process; its library set-up runs then, under the
// registry's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/collectors/driver.h"
#include "internal/platform/cancel/cancel.h"
#include "internal/platform/result/result.h"

namespace zelvora::dbmanager {

// Every engine, in the order the "supported" lists show them.
[[nodiscard]] std::span<const collectors::Driver* const> Drivers();

// The listed names in table order, comma-separated
// ("mysql, mariadb, postgres, redis, mongodb, sqlite").
[[nodiscard]] std::string SupportedNames();

// The payload's driver code for a listed name; 0 for any other name.
[[nodiscard]] uint8_t DriverID(std::string_view name);

// Builds the collector for one monitor list entry, by driver name, loading
// the engine's module first if need be. An unknown name is refused with the
// supported list; a module that cannot be loaded, with what is missing.
// Cancelling `build` ends whatever the engine's build waits for at once.
[[nodiscard]] Result<std::unique_ptr<collectors::DBCollector>> NewCollector(const std::string& driver,
                                                                            const std::string& url,
                                                                            const cancel::Token& build);

// Where modules are loaded from: <build directory>/engines for the
// executable built there, else ../lib/zelvora/engines beside the executable.
[[nodiscard]] std::string EngineDirectory();

// Takes each engine's variables (Driver::environmentPrefix) out of the process
// environment for its module's set-up, and removes the variables no library
// may see (Driver::withheldVariables). Call once at start-up, after any
// variables of the caller's own are set and before any thread starts:
// removing variables is not safe once other threads may read the
// environment.
void TakeEnvironments();

// For programs that link an engine's code directly (tests, benchmarks): the
// engine named `driver` is built with `module` instead of loading its file.
void LinkModule(std::string_view driver, const collectors::Module* module);

}  // namespace zelvora::dbmanager
