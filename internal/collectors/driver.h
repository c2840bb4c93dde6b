// What the driver registry knows of one engine before loading it: the names a
// monitor list entry may give it, the code the payload carries for it, and
// where its code is (a module file, or built into the executable). Each
// engine's directory defines its Driver in driver.h; the registry lists them.
// The engine's set-up and factory come from its Module (module.h).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "internal/collectors/module.h"

namespace zelvora::collectors {

struct Driver {
  // The names shown in the "supported" lists, in order; unused slots empty.
  std::array<std::string_view, 2> listed{};
  // Also accepted, never shown.
  std::string_view alias{};
  uint8_t wireCode = 0;
  // The module file's name in the engine directory, without ".so"; empty
  // for an engine built into the executable.
  std::string_view module{};
  // The Debian package that carries the engine's client library, named when
  // the module cannot be loaded.
  std::string_view clientPackage{};
  // The Module of an engine built into the executable.
  const Module* builtIn = nullptr;
  // Variables whose names start with this are taken from the process
  // environment at start-up, before any thread exists, and removed from it,
  // so the client library never acts on them by itself; the module's set-up
  // gets them. Empty: none.
  std::string_view environmentPrefix{};
  // Variables removed from the process environment at start-up and handed to
  // no one: the client library (or one it links) would load the shared
  // objects they name, or read a file that names some.
  std::span<const std::string_view> withheldVariables{};

  // True for every name the entry may give, listed or alias.
  [[nodiscard]] constexpr bool Accepts(std::string_view name) const {
    if (name.empty()) return false;
    return name == listed[0] || name == listed[1] || name == alias;
  }
};

}  // namespace zelvora::collectors
