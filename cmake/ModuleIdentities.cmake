# Run by the build after the engine modules are linked (cmake -P): writes
# OUTPUT, the definition of dbmanager::BuiltModules(), with each module
# file's size and SHA-256. ENGINES lists the engines separated by "|";
# MODULE_<engine> is that engine's module file. The file is rewritten only
# when its text changes, so an unchanged module rebuilds nothing.
string(REPLACE "|" ";" engines "${ENGINES}")
set(entries "")
list(LENGTH engines count)
foreach(engine IN LISTS engines)
  set(file "${MODULE_${engine}}")
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "engine module ${engine}: ${file} missing")
  endif()
  file(SIZE "${file}" size)
  file(SHA256 "${file}" digest)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes "${digest}")
  string(REGEX REPLACE ", $" "" bytes "${bytes}")
  string(APPEND entries "    {\"${engine}\", ${size}u, {{${bytes}}}},\n")
endforeach()
set(text "// Written by cmake/ModuleIdentities.cmake from this build's engine modules.
#include <array>

#include \"internal/dbmanager/built_modules.h\"

namespace zelvora::dbmanager {
namespace {

constexpr std::array<ModuleIdentity, ${count}> kBuilt = {{
${entries}}};

}  // namespace

std::span<const ModuleIdentity> BuiltModules() { return kBuilt; }

}  // namespace zelvora::dbmanager
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
