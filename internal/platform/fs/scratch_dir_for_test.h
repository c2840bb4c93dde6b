// A test fixture owning a scratch directory, removed after each test, with
// the few file helpers tests of file-writing code need. Test code only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace zelvora::fs {

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "scratch_test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    namespace sfs = std::filesystem;
    // Undo permission changes so the tree can be removed.
    std::error_code ec;
    for (auto it = sfs::recursive_directory_iterator(dir_, ec); it != sfs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && !it->is_symlink()) {
        sfs::permissions(it->path(), sfs::perms::owner_all, sfs::perm_options::add, ec);
      }
    }
    sfs::permissions(dir_, sfs::perms::owner_all, sfs::perm_options::add, ec);
    sfs::remove_all(dir_, ec);
  }

  std::string path(const std::string& rel) const { return (dir_ / rel).string(); }

  static void writeFile(const std::string& p, const std::string& bytes, mode_t mode = 0644) {
    std::ofstream(p, std::ios::binary) << bytes;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }

  static std::string readFile(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  // Every name in a directory, to show that no temporary file stayed behind.
  static std::vector<std::string> names(const std::string& d) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path dir_;
};

}  // namespace zelvora::fs
