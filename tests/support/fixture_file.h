// One scratch file for the tests of a reader: a fresh temporary directory per
// test (removed with everything in it afterwards) and a file in it that each
// case writes, or removes to test the missing-file path.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "tests/support/scratch_dir.h"

namespace zelvora::testsupport {

class FixtureFile {
 public:
  explicit FixtureFile(const std::string& name) : path_(dir_.Path(name)) {}
  FixtureFile(const FixtureFile&) = delete;
  FixtureFile& operator=(const FixtureFile&) = delete;

  // Writes the file with exactly `content`, or removes it when there is none.
  void Set(const std::optional<std::string>& content) const {
    std::filesystem::remove(path_);
    if (content) std::ofstream(path_, std::ios::binary | std::ios::trunc) << *content;
  }

  [[nodiscard]] const std::string& Path() const { return path_; }
  // A path in the same directory that nothing ever writes.
  [[nodiscard]] std::string Absent() const { return dir_.Path("absent"); }

 private:
  ScratchDir dir_;
  std::string path_;
};

}  // namespace zelvora::testsupport
