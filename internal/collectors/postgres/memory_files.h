// Inline TLS material for libpq, held in sealed memory files it opens by path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/result/result.h"

namespace zelvora::collectors::postgres {

// Inline PEM text for one connection attempt, handed to libpq by path
// although it never reaches a file system: each text sits in a memory file
// of this process, named as /proc/self/fd/N. libpq reads the files while it
// sets up TLS inside its connect step, once per address tried, and never
// after; the files live until this object goes, which the attempt keeps until
// the connection is established or has failed.
//
// /proc/self/fd stays open to the process itself when it is not dumpable (the
// agent makes itself so, which hands its /proc entries to root): the kernel
// lets any thread of the owning process through, whatever the user.
class MemoryFiles {
 public:
  MemoryFiles() = default;
  MemoryFiles(const MemoryFiles&) = delete;
  MemoryFiles& operator=(const MemoryFiles&) = delete;
  ~MemoryFiles();
  // Holds `content` in a new sealed memory file of mode 0600 (libpq refuses a
  // key file that others may read) and returns the path that opens it.
  [[nodiscard]] Result<std::string> Write(std::string_view content);
  [[nodiscard]] const std::vector<std::string>& Paths() const { return paths_; }

 private:
  std::vector<int> fds_;  // owned; closing the last descriptor frees the file
  std::vector<std::string> paths_;
};

}  // namespace zelvora::collectors::postgres
