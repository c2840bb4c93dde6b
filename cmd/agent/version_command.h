// The `version` command (also `--version`): which zelvora this is and what it
// can monitor here, then the process ends. It needs none of the agent's
// variables and connects to nothing.
//
// Prints "zelvora <version>", "build <GNU build id in hex>" ("build unknown"
// for an executable linked without one) and one line per engine: whether its
// module file is in the engine directory and passes the check the agent makes
// before loading it, and whether the client library it links is on this host.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/collectors/driver.h"
#include "internal/dbmanager/module_file.h"

namespace zelvora::versioncmd {

// The running executable's GNU build id in lower-case hex, read from its own
// ELF note; empty when it carries none.
[[nodiscard]] std::string BuildID();

// The report line of one engine, e.g. "postgres: module present, client
// library missing (install libpq5): libpq.so.5: cannot open shared object
// file: No such file or directory". A module engine's file is looked for in
// `engineDirectory` (empty: unknown, so not looked for); a module that passes
// the check is loaded (and kept loaded) to learn whether its client library
// resolves, and its checked file is kept in `kept`, open for as long as the
// modules are: while one is open no later file gets its descriptor number, so
// the loader, which knows modules by the name they were loaded through, never
// hands out an earlier module for a later file. Call it at most once per
// engine in a process: a loaded module stays for the process's life.
using CheckedModules = std::vector<std::unique_ptr<dbmanager::ModuleFile>>;
[[nodiscard]] std::string EngineLine(const collectors::Driver& driver, std::string_view engineDirectory,
                                     CheckedModules& kept);

// Prints the report to standard output; returns the exit status, 0.
[[nodiscard]] int RunCommand();

}  // namespace zelvora::versioncmd
