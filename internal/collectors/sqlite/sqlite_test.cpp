/*
 * Checks the SQLite collector against real files in a scratch directory. Each case goes through
 * CollectInto and reads the result from a window snapshot, so a failed stat shows as an absent
 * size.
 */
#include "internal/collectors/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tests/support/scratch_dir.h"

namespace zelvora::collectors::sqlite {
namespace {

namespace fs = std::filesystem;

class SQLiteTest : public testing::Test {
 protected:
  testsupport::ScratchDir scratch_;
  // Initialised from scratch_, which therefore has to be declared first.
  const fs::path dir_ = scratch_.Dir();
};

TEST_F(SQLiteTest, ReportsFileSizeFollowingLinksAndSkipsMissingPaths) {
  fs::path file = dir_ / "app.db";
  std::ofstream(file) << std::string(4096, 'x');
  fs::create_symlink(file, dir_ / "link.db");
  fs::create_directory(dir_ / "sub");
  // A directory's size depends on the file system, so the expected value is measured here.
  struct stat dirStat {};
  ASSERT_EQ(::stat((dir_ / "sub").c_str(), &dirStat), 0);

  struct Case {
    std::string name;
    fs::path path;
    bool wantDB;
    uint64_t wantSize;
  };
  const std::vector<Case> cases = {
      {"regular file", file, true, 4096},
      {"symbolic link is followed", dir_ / "link.db", true, 4096},
      {"directory reports its metadata size", dir_ / "sub", true, static_cast<uint64_t>(dirStat.st_size)},
      {"missing path adds nothing", dir_ / "missing.db", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto collector = New(c.path.string());
    EXPECT_EQ(collector->Name(), "sqlite");
    aggregate::Window w(aggregate::Instant::Now());
    collectors::CollectInto(*collector, w);
    collector->Close();
    auto s = w.Snapshot();
    // Must be an ASSERT, because the size is dereferenced below.
    ASSERT_EQ(s.dbSizeBytes.has_value(), c.wantDB);
    if (c.wantDB) {
      EXPECT_EQ(*s.dbSizeBytes, c.wantSize);
      // The collector sets only the size; the other database readings still appear, as zero.
      EXPECT_EQ(*s.dbConnPct, 0);
      EXPECT_EQ(*s.dbThreadsRunning, 0);
      EXPECT_EQ(*s.dbSlowQueries, 0u);
    }
  }
}

TEST_F(SQLiteTest, NewTouchesNothingOnDisk) {
  // Even the parent directory is missing, so creating any part of the path would show.
  auto collector = New((dir_ / "not-yet" / "x.db").string());
  EXPECT_FALSE(fs::exists(dir_ / "not-yet"));
}

}  // namespace
}  // namespace zelvora::collectors::sqlite
