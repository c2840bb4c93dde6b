// Checking an engine module's file before the loader maps it. The core
// carries, for every module the same build linked, the file's size and
// SHA-256 (built_modules.h); a file is loaded only when its bytes are exactly
// those, so a truncated file, one from another build or another engine's
// module never reaches dlopen, which would map it and run its constructors
// (a truncated object dies of SIGBUS there, a foreign layout at the first
// call).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/result/result.h"

namespace zelvora::dbmanager {

// What the build saw of one module file.
struct ModuleIdentity {
  std::string_view engine;  // the file's name without ".so" (Driver::module)
  uint64_t size = 0;
  std::array<unsigned char, 32> sha256{};
};

// One module file, opened once and found to be `engine`'s module of this
// build. The check reads the file through the descriptor it keeps, and the
// loader is handed that descriptor's /proc/self/fd name, so the file loaded
// is the file checked even when the path is replaced in between.
class ModuleFile {
 public:
  // Opens `path` (never waiting: a FIFO with no writer is refused at once)
  // and checks it against `engine`'s entry in `built`. Refused, with one
  // "engine module ..." text: a file that cannot be opened, one that is not a
  // regular file, shorter than the build's, another engine's module of this
  // build, or any other content. Reads at most one byte more than the largest
  // module in `built`.
  [[nodiscard]] static Result<ModuleFile> Open(const std::string& path, std::string_view engine,
                                               std::span<const ModuleIdentity> built);

  ModuleFile(ModuleFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  ModuleFile& operator=(ModuleFile&&) = delete;
  ModuleFile(const ModuleFile&) = delete;
  ModuleFile& operator=(const ModuleFile&) = delete;
  ~ModuleFile();

  // "/proc/self/fd/<n>", the name to give dlopen; valid while the descriptor
  // is open.
  [[nodiscard]] std::string LoadPath() const;

  // Moves the file to a higher descriptor number, closing the old one, so
  // LoadPath() changes. The loader hands out an object it already holds
  // for the name it was loaded by, and a number an earlier module was loaded
  // through may have been reused for this file.
  [[nodiscard]] Status Renumber();

 private:
  explicit ModuleFile(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace zelvora::dbmanager
