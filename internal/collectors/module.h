// What an engine module hands the registry when it is loaded: its one-time
// library set-up and its factory. A network engine is built as a shared
// object exporting one C function, zelvora_engine_v1, that returns its
// Module; the same Module is linked directly into test programs.
//
// Collectors, tokens and results pass between the core and a module as C++
// objects, which is sound only when both come from one build. Before loading,
// the registry compares the module file's size and SHA-256 with what this
// build recorded for that engine (dbmanager/module_file.h) and refuses any
// other file; once it is loaded, `abi`, `build` and `engine` are compared
// again. A Module linked into the program is of its build by construction.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "internal/collectors/collector.h"
#include "internal/platform/result/result.h"

namespace zelvora::collectors {

inline constexpr uint32_t kModuleABI = 2;

// The variables an engine's driver asked for (Driver::environmentPrefix), as
// they stood at start-up, by name.
using TakenEnvironment = std::map<std::string, std::string, std::less<>>;

struct Module {
  uint32_t abi = kModuleABI;
  const char* build = "";  // the tree's version, compared with the core's
  // Process-wide library set-up, run once right after loading, under the
  // registry's lock, before the first build; null when none is needed.
  void (*setUp)(const TakenEnvironment& taken) = nullptr;
  // Builds a collector for `url`. Whatever the build waits for (a name
  // lookup) ends within the engine's own limit, and at once when `build` is
  // cancelled.
  Result<std::unique_ptr<DBCollector>> (*make)(const std::string& url, const cancel::Token& build) = nullptr;
  // The engine's module name (Driver::module, "redis"): a module file copied
  // over another engine's is refused by it.
  const char* engine = "";
};

}  // namespace zelvora::collectors

// The one symbol an engine module exports.
extern "C" const zelvora::collectors::Module* zelvora_engine_v1();
