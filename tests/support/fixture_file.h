// One scratch file for the tests of a reader: a fresh temporary directory per
// test (removed with everything in it afterwards) and a file in it that each
// case writes, or removes to test the missing-file path.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace zelvora::testsupport {

class FixtureFile {
 public:
  explicit FixtureFile(const std::string& name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelvora-fixture-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = tmpl;
    path_ = (dir_ / name).string();
  }
  ~FixtureFile() { std::filesystem::remove_all(dir_); }
  FixtureFile(const FixtureFile&) = delete;
  FixtureFile& operator=(const FixtureFile&) = delete;

  // Writes the file with exactly `content`, or removes it when there is none.
  void Set(const std::optional<std::string>& content) const {
    std::filesystem::remove(path_);
    if (content) std::ofstream(path_, std::ios::binary | std::ios::trunc) << *content;
  }

  [[nodiscard]] const std::string& Path() const { return path_; }
  // A path in the same directory that nothing ever writes.
  [[nodiscard]] std::string Absent() const { return (dir_ / "absent").string(); }

 private:
  std::filesystem::path dir_;
  std::string path_;
};

}  // namespace zelvora::testsupport
