/*
 * Checks file replacement on a real scratch directory: contents, permission bits, ownership,
 * symbolic links and what is left behind after a failure. The tests prepare files, call
 * WriteFileAtomically and then look at the result on disk, in several places by comparing
 * directory listings so that a stray temporary file shows up. Tests that give files or links away
 * skip unless run as root, and the one that relies on permission bits skips as root. The umask,
 * the file size limit and the handling of SIGXFSZ belong to the whole process, so a change to them
 * reaches beyond the call being tested.
 */
#include "internal/platform/fs/atomic_write.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/scratch_dir_test.h"

namespace zelvora::fs {
namespace {

namespace sfs = std::filesystem;

using AtomicWriteTest = testsupport::ScratchDirTest;

TEST_F(AtomicWriteTest, WritesBytesAndModes) {
  sfs::create_directory(Path("private"));
  ::chmod(Path("private").c_str(), 0700);
  WriteFile(Path("kept644"), "old", 0644);
  // Longer than the two bytes that replace it, so an overwrite without truncation would leave a
  // tail.
  WriteFile(Path("kept640"), "old old old old old old old old", 0640);

  struct Case {
    const char* name;
    std::string file;
    std::string bytes;
    mode_t newFileMode;
    mode_t wantMode;
  };
  const Case cases[] = {
      {"new file takes the mode asked for", Path("new600"), "one", 0600, 0600},
      {"another mode asked for", Path("new640"), "two", 0640, 0640},
      // The temporary file starts at 0600 whatever the umask; the mode is set
      // afterwards, so bits the umask would drop are kept.
      {"the umask does not apply", Path("new666"), "three", 0666, 0666},
      {"existing 0644 kept", Path("kept644"), "four", 0600, 0644},
      {"existing 0640 kept, longer old content gone", Path("kept640"), "[]", 0600, 0640},
      {"empty bytes", Path("empty"), "", 0600, 0600},
      {"bytes with a NUL", Path("nul"), std::string("a\0b", 3), 0600, 0600},
      {"inside an existing directory", Path("private/db"), "five", 0600, 0600},
  };
  // Under 022 a plain create with 0666 would end as 0644; the explicit fchmod is what gives 0666.
  mode_t old = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = WriteFileAtomically(c.file, c.bytes, c.newFileMode);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_EQ(ReadFile(c.file), c.bytes);
    EXPECT_EQ(ModeOf(c.file), c.wantMode);
  }
  ::umask(old);
  EXPECT_EQ(ModeOf(Path("private")), 0700u) << "an existing directory keeps its mode";
  // The whole list is compared, so that a temporary file left by one of the writes would be an
  // extra name.
  EXPECT_EQ(Names(Dir()), (std::vector<std::string>{"empty", "kept640", "kept644", "new600", "new640",
                                                            "new666", "nul", "private"}));
  EXPECT_EQ(Names(Path("private")), std::vector<std::string>{"db"});
}

TEST_F(AtomicWriteTest, CreatesMissingDirectoriesAs0755LessUmask) {
  mode_t old = ::umask(022);
  // Three levels are missing, so MkdirAll recurses up to the scratch directory and creates them on
  // the way back. 0755 loses no bits to a umask of 022.
  auto written = WriteFileAtomically(Path("a/b/c/db.json"), "null", 0600);
  ::umask(old);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    SCOPED_TRACE(d);
    EXPECT_EQ(ModeOf(Path(d)), 0755u);
  }
  EXPECT_EQ(ReadFile(Path("a/b/c/db.json")), "null");
  EXPECT_EQ(ModeOf(Path("a/b/c/db.json")), 0600u);
}

TEST_F(AtomicWriteTest, ReplacesTheFileALinkPointsToAndKeepsTheLink) {
  sfs::create_directory(Path("real"));
  WriteFile(Path("real/db.json"), "[]", 0640);
  sfs::create_symlink("real/db.json", Path("link.json"));     // relative to the link's directory
  sfs::create_symlink(Path("link.json"), Path("chain.json"));  // a link to a link
  // The target does not exist: lstat reports ENOENT for it, which ends the link walk, and that
  // path becomes the new file.
  sfs::create_symlink("real/later.json", Path("dangling.json"));

  const std::string bytes = R"([{"driver": "sqlite", "url": "/var/lib/app.db"}])";
  // link.json and chain.json both end at real/db.json. chain.json takes two hops, first to an
  // absolute path and then to a relative one, which is joined to the directory of the link that
  // holds it.
  for (const char* link : {"link.json", "chain.json", "dangling.json"}) {
    SCOPED_TRACE(link);
    auto written = WriteFileAtomically(Path(link), bytes, 0600);
    ASSERT_TRUE(written.has_value()) << written.error().message;
    EXPECT_TRUE(sfs::is_symlink(Path(link)));
    EXPECT_EQ(ReadFile(Path(link)), bytes);
  }
  EXPECT_EQ(sfs::read_symlink(Path("link.json")), "real/db.json");
  EXPECT_EQ(ReadFile(Path("real/db.json")), bytes);
  // db.json existed and keeps its 0640; later.json is new and takes the 0600 asked for.
  EXPECT_EQ(ModeOf(Path("real/db.json")), 0640u);
  EXPECT_EQ(ModeOf(Path("real/later.json")), 0600u);
  EXPECT_EQ(Names(Path("real")), (std::vector<std::string>{"db.json", "later.json"}));
  EXPECT_EQ(Names(Dir()), (std::vector<std::string>{"chain.json", "dangling.json", "link.json", "real"}));
}

// A link in /tmp or the like may have been planted by anyone; the kernel's
// protected-symlinks rule is the model, applied whether or not it is on.
TEST_F(AtomicWriteTest, LinksInAStickyWorldWritableDirectoryAreFollowedOnlyWhenTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link away";
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* name;
    mode_t dirMode;
    uid_t dirOwner;
    uid_t linkOwner;
    bool followed;
  };
  // The effective uid is 0, so a link owned by 0 passes at once. In the first row the link's uid
  // 65534 differs from the directory's owner 0 and 01777 has both the sticky and the world-write
  // bit, so it is refused. The third row makes the two owners equal, and the last two drop one of
  // the bits each.
  const Case cases[] = {
      {"another user's link in a sticky world-writable directory", 01777, 0, kOther, false},
      {"our own link there", 01777, 0, 0, true},
      {"the directory owner's link", 01777, kOther, kOther, true},
      {"not sticky", 0777, 0, kOther, true},
      {"sticky but not world-writable", 01775, 0, kOther, true},
  };
  // Numbers a new directory and target for each case, so that owners and modes do not carry over.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Path("pub" + std::to_string(++n));
    const std::string target = Path("target" + std::to_string(n) + ".json");
    WriteFile(target, "old", 0600);
    sfs::create_directory(dir);
    ASSERT_EQ(::chown(dir.c_str(), c.dirOwner, 0), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.dirMode), 0);
    const std::string link = dir + "/list.json";
    sfs::create_symlink(target, link);
    // lchown changes the link itself; chown would follow it and give away the target.
    ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);

    // Both calls walk the links through the same code, so they have to agree, down to the text of
    // the message.
    auto checked = CheckLinksFollowable(link);
    auto written = WriteFileAtomically(link, "new", 0600);
    if (c.followed) {
      EXPECT_TRUE(checked.has_value()) << checked.error().message;
      ASSERT_TRUE(written.has_value()) << written.error().message;
      EXPECT_EQ(ReadFile(target), "new");
      continue;
    }
    const std::string want = "follow " + link +
                             ": symbolic link owned by another user (uid 65534) in a sticky world-writable directory";
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message, want);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message, want);
    EXPECT_EQ(ReadFile(target), "old");
    EXPECT_TRUE(sfs::is_symlink(link));
  }
  // Other trouble along the way is left to the caller's own open.
  EXPECT_TRUE(CheckLinksFollowable(Path("missing/list.json")).has_value());
}

TEST_F(AtomicWriteTest, KeepsOwnerAndGroupWhenRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  WriteFile(Path("db.json"), "[]", 0640);
  // Ids other than root's, so that a new file simply left with its creator's owner would fail the
  // checks.
  ASSERT_EQ(::chown(Path("db.json").c_str(), 4242, 4343), 0);
  auto written = WriteFileAtomically(Path("db.json"), "new", 0600);
  ASSERT_TRUE(written.has_value()) << written.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(Path("db.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// Each case makes one step of the write fail; the old file must survive byte
// for byte and no temporary file may be left beside it. The situations are
// chosen so that they fail for root too.
TEST_F(AtomicWriteTest, FailedWriteLeavesOldFileAndNoTemporaryFile) {
  const std::string old = "[\n  {\n    \"driver\": \"redis\",\n    \"url\": \"old\"\n  }\n]";
  // Well past the 100-byte limit set below: the first write stops short at the limit and the next
  // one fails with EFBIG, at a point where the temporary file already exists.
  const std::string big(4096, 'x');

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<void()> undo;
    std::string file;
    std::string wantError;
  };
  // The other two cases fail before a temporary file is created: one when the target turns out to
  // be a directory, the other in MkdirAll, which finds a regular file where a directory is needed.
  const Case cases[] = {
      {"file size limit reached mid-write",
       [] {
         ::signal(SIGXFSZ, SIG_IGN);  // get EFBIG from write instead of being killed
         rlimit lim{};
         ::getrlimit(RLIMIT_FSIZE, &lim);
         // The soft limit alone is lowered, since a process without privileges may raise it again
         // up to the hard limit, as undo does.
         lim.rlim_cur = 100;
         ::setrlimit(RLIMIT_FSIZE, &lim);
       },
       [] {
         rlimit lim{};
         ::getrlimit(RLIMIT_FSIZE, &lim);
         lim.rlim_cur = lim.rlim_max;
         ::setrlimit(RLIMIT_FSIZE, &lim);
         ::signal(SIGXFSZ, SIG_DFL);
       },
       "db.json", "file too large"},
      {"target is a directory", [this] { sfs::create_directory(Path("db.json.d")); }, [] {},
       "db.json.d", "open " + Path("db.json.d") + ": is a directory"},
      {"parent is a regular file", [] {}, [] {}, "db.json/x.json",
       "mkdir " + Path("db.json") + ": not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The old file is written before arrange lowers the limit, and undo runs before the
    // assertions, because a failing ASSERT returns from the test and would leave the limit in
    // force.
    WriteFile(Path("db.json"), old, 0644);
    c.arrange();
    auto written = WriteFileAtomically(Path(c.file), big, 0600);
    c.undo();
    ASSERT_FALSE(written.has_value());
    // Part of the message is matched, because a write error names the temporary file, whose suffix
    // is random.
    EXPECT_NE(written.error().message.find(c.wantError), std::string::npos) << written.error().message;
    EXPECT_EQ(ReadFile(Path("db.json")), old);
    EXPECT_EQ(ModeOf(Path("db.json")), 0644u);
    for (const std::string& name : Names(Dir())) {
      EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    }
  }
}

TEST_F(AtomicWriteTest, ReadOnlyDirectoryLeavesOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  sfs::create_directory(Path("ro"));
  WriteFile(Path("ro/db.json"), "null", 0644);
  // Without write permission on the directory mkostemp fails, even though the file in it is
  // writable by its owner.
  ASSERT_EQ(::chmod(Path("ro").c_str(), 0555), 0);
  auto written = WriteFileAtomically(Path("ro/db.json"), "new", 0600);
  ASSERT_FALSE(written.has_value());
  // The error names the directory, as there is no temporary file yet to name.
  EXPECT_EQ(written.error().message, "create temporary file in " + Path("ro") + ": permission denied");
  EXPECT_EQ(ReadFile(Path("ro/db.json")), "null");
  EXPECT_EQ(Names(Path("ro")), std::vector<std::string>{"db.json"});
}

}  // namespace
}  // namespace zelvora::fs
