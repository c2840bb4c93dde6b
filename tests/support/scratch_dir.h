// A fresh temporary directory for a test, removed with everything in it when
// the object goes, even where a test took a subdirectory's permissions away.
// Declare one per test, or make it a member of the fixture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zelvora::testsupport {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelvora-test-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp failed for " << tmpl;
      return;
    }
    dir_ = tmpl;
  }
  ~ScratchDir() {
    if (dir_.empty()) return;
    namespace sfs = std::filesystem;
    // Give every directory back its owner's rights, or remove_all stops at it.
    std::error_code ec;
    for (auto it = sfs::recursive_directory_iterator(dir_, ec); !ec && it != sfs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        sfs::permissions(it->path(), sfs::perms::owner_all, sfs::perm_options::add, ec);
      }
    }
    sfs::permissions(dir_, sfs::perms::owner_all, sfs::perm_options::add, ec);
    sfs::remove_all(dir_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  [[nodiscard]] const std::filesystem::path& Dir() const { return dir_; }
  // The path of `name` inside the directory; nothing is created.
  [[nodiscard]] std::string Path(std::string_view name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

}  // namespace zelvora::testsupport
