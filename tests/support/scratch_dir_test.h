// A test fixture owning a scratch directory, removed after each test, with
// the few file helpers tests of file-writing code need.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace zelvora::testsupport {

class ScratchDirTest : public ::testing::Test {
 protected:
  std::string Dir() const { return scratch_.Dir().string(); }
  std::string Path(const std::string& rel) const { return scratch_.Path(rel); }

  static void WriteFile(const std::string& p, const std::string& bytes, mode_t mode = 0644) {
    std::ofstream(p, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }

  static std::string ReadFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static mode_t ModeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // Every name in a directory, to show that no temporary file stayed behind.
  static std::vector<std::string> Names(const std::string& d) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  ScratchDir scratch_;
};

}  // namespace zelvora::testsupport
