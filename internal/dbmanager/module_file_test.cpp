/*
 * Runs ModuleFile against real files in a temporary directory, with made-up byte strings standing
 * for the modules of a build. The fixture writes no file itself: it holds the bytes of two engines
 * and a table of their sizes and digests, and each test places a file and passes that table, or a
 * case's own, to Open. One test walks a table of accepted and refused files and compares the whole
 * error text. The others follow the descriptor: through a replaced path, a renumbering, and the
 * end of the ModuleFile's life.
 */
#include "internal/dbmanager/module_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <vector>

namespace zelvora::dbmanager {
namespace {

// The same arguments give the same bytes, so a failure repeats. The i >> 9 term shifts the pattern
// every 512 bytes, since i * 131 alone repeats every 256: with seed 1, byte 0 is 7 and byte 512 is
// 8.
std::string Bytes(size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i++) out[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
  return out;
}

// The identity keeps a view of `engine`, so the name must outlive it; the callers pass literals.
// The digest is taken over the bytes in memory, independently of the chunked read under test.
ModuleIdentity IdentityOf(std::string_view engine, const std::string& bytes) {
  ModuleIdentity id{engine, bytes.size(), {}};
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), id.sha256.data(), &len, EVP_sha256(), nullptr), 1);
  return id;
}

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the next step. An existing file is truncated in place and stays the same file.
void Write(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Opening a /proc/self/fd name of a regular file gives a new open file with its own offset, so
// this reads from the start although the check has already read the descriptor to its end.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ModuleFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelvora-module-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Larger than one read, so the digest runs over several.
    redis_ = Bytes(200 * 1024 + 17, 1);
    // Shorter than redis_ on purpose: 153603 bytes against 204817. Placed as redis.so it is also
    // smaller than expected, so the test shows that Open looks for another engine's module before
    // it reports truncation.
    postgres_ = Bytes(150 * 1024 + 3, 2);
    built_ = {IdentityOf("postgres", postgres_), IdentityOf("redis", redis_)};
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  std::string redis_;
  std::string postgres_;
  std::vector<ModuleIdentity> built_;
};

TEST_F(ModuleFileTest, OnlyThisBuildsFileOfTheEngineIsAccepted) {
  const std::string path = dir_ + "/redis.so";
  struct Case {
    const char* name;
    std::function<void()> place;                 // puts something at `path`
    std::optional<std::string> want;             // the error; none: accepted
    std::vector<ModuleIdentity> built = {};      // empty: the fixture's table
  };
  std::string changed = redis_;
  // The size stays the same, so the digest alone can tell this file from the real one.
  changed[changed.size() / 2] ^= 0x01;
  const std::vector<Case> cases = {
      {"this build's module", [&] { Write(path, redis_); }, std::nullopt},
      {"a link to it", [&] {
         Write(dir_ + "/real.so", redis_);
         std::filesystem::create_symlink(dir_ + "/real.so", path);
       }, std::nullopt},
      {"missing", [] {}, "engine module not loaded (reinstall zelvora): " + path + ": no such file or directory"},
      // Opening a FIFO for reading without O_NONBLOCK waits for a writer.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "engine module " + path + " is not a regular file (reinstall zelvora)"},
      {"a directory", [&] { std::filesystem::create_directory(path); },
       "engine module " + path + " is not a regular file (reinstall zelvora)"},
      {"truncated", [&] { Write(path, redis_.substr(0, 4096)); },
       "engine module " + path + " is truncated: 4096 of " + std::to_string(redis_.size()) +
           " bytes (reinstall zelvora)"},
      {"empty", [&] { Write(path, ""); },
       "engine module " + path + " is truncated: 0 of " + std::to_string(redis_.size()) + " bytes (reinstall zelvora)"},
      {"one byte changed", [&] { Write(path, changed); },
       "engine module " + path + " is not from this build of zelvora (reinstall zelvora)"},
      {"one byte more", [&] { Write(path, redis_ + "x"); },
       "engine module " + path + " is not from this build of zelvora (reinstall zelvora)"},
      {"another engine's module", [&] { Write(path, postgres_); },
       "engine module " + path + " holds the postgres engine, not redis (reinstall zelvora)"},
      // A sparse file claiming far more than any module: refused without
      // reading it.
      {"larger than any module", [&] {
         // Extended to 2^40 bytes without writing data, so the size from fstat exceeds the largest
         // entry in the table.
         Write(path, redis_);
         ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 40), 0);
       }, "engine module " + path + " is not from this build of zelvora (reinstall zelvora)"},
      {"no module of this engine built", [&] { Write(path, redis_); },
       "engine module " + path + " is not from this build of zelvora (reinstall zelvora)",
       {IdentityOf("postgres", postgres_)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an empty directory: a symlink left at `path` would send the next Write to
    // its target, and a FIFO would make it wait for a reader.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directory(dir_);
    // A failed ASSERT inside `place` leaves that lambda, not the test, so the loop still goes on
    // to Open.
    c.place();
    auto file = ModuleFile::Open(path, "redis", c.built.empty() ? built_ : c.built);
    if (c.want) {
      ASSERT_FALSE(file) << "accepted";
      EXPECT_EQ(file.error().message, *c.want);
      continue;
    }
    ASSERT_TRUE(file) << file.error().message;
    EXPECT_EQ(ReadAll(file->LoadPath()), redis_);
  }
}

// What the loader is handed is the file that was checked: replacing the path
// afterwards changes nothing for it.
TEST_F(ModuleFileTest, LoadPathNamesTheCheckedFileAfterThePathIsReplaced) {
  const std::string path = dir_ + "/redis.so";
  Write(path, redis_);
  auto file = ModuleFile::Open(path, "redis", built_);
  ASSERT_TRUE(file) << file.error().message;
  Write(dir_ + "/other.so", postgres_);
  // The rename puts another file under the name and leaves the checked one intact behind its
  // descriptor. Writing to `path` directly would have overwritten the checked file itself.
  std::filesystem::rename(dir_ + "/other.so", path);
  EXPECT_EQ(ReadAll(path), postgres_);
  EXPECT_EQ(ReadAll(file->LoadPath()), redis_);
}

// A new number names the same checked file, and the old one is closed.
TEST_F(ModuleFileTest, RenumberKeepsTheFileAndClosesTheOldNumber) {
  const std::string path = dir_ + "/redis.so";
  Write(path, redis_);
  auto file = ModuleFile::Open(path, "redis", built_);
  ASSERT_TRUE(file) << file.error().message;
  const std::string before = file->LoadPath();
  ASSERT_TRUE(file->Renumber());
  EXPECT_NE(file->LoadPath(), before);
  // Nothing is opened between Renumber and this check, so the old number cannot have been reused
  // and its /proc entry must be gone.
  EXPECT_NE(::access(before.c_str(), F_OK), 0) << before << " still open";
  EXPECT_EQ(ReadAll(file->LoadPath()), redis_);
}

// A file is closed with its ModuleFile, refused or not.
TEST_F(ModuleFileTest, NoDescriptorOutlivesTheCheck) {
  const std::string path = dir_ + "/redis.so";
  std::string name;
  Write(path, redis_);
  {
    auto file = ModuleFile::Open(path, "redis", built_);
    ASSERT_TRUE(file) << file.error().message;
    name = file->LoadPath();
  }
  EXPECT_NE(::access(name.c_str(), F_OK), 0) << name << " still open";
  // These bytes pass the size limit and are refused after the digest, so the refusal comes with
  // the descriptor open and fully read.
  Write(path, postgres_);
  // open returns the lowest free number. Closing it at once leaves that number for Open to take,
  // so a descriptor kept by the refusal would push `after` above `next`.
  const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(next);
  ASSERT_FALSE(ModuleFile::Open(path, "redis", built_));
  // The refused file's descriptor went too: the lowest free number is as before.
  const int after = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(after);
  EXPECT_EQ(after, next);
}

}  // namespace
}  // namespace zelvora::dbmanager
