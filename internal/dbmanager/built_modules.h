// The identity of every engine module this build linked: each module file's
// size and SHA-256, computed by the build right after linking the modules
// (cmake/ModuleIdentities.cmake writes the definition). The installed files
// are copied byte for byte from the built ones, so the same values hold for
// them.
#pragma once

#include <span>

#include "internal/dbmanager/module_file.h"

namespace zelvora::dbmanager {

[[nodiscard]] std::span<const ModuleIdentity> BuiltModules();

}  // namespace zelvora::dbmanager
