/*
 * Checks the file readers against real files, FIFOs, directories and /proc entries, comparing
 * returned bytes, error texts and failure kinds with tables of expected results. The fixture makes
 * a scratch directory and writes the input files into it, and most tests then loop over a local
 * case table. Lines drives a File through a LineReader and collects the result, so the line tests
 * can compare whole vectors. The last test counts this process's open descriptors before and after
 * many successful and failing calls, which shows leaks that results alone would hide.
 */
#include "internal/platform/fs/file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/scratch_dir.h"

namespace zelvora::fs {
namespace {

// Member order matters: dir_ is initialized from scratch_, so scratch_ must stay declared before
// it.
class FileTest : public ::testing::Test {
 protected:
  // The stream is a temporary that dies at the end of its statement, so the content is flushed and
  // the file closed before the path is returned. An existing file of the same name is truncated,
  // which lets case loops reuse one name.
  std::string Write(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  testsupport::ScratchDir scratch_;
  const std::filesystem::path dir_ = scratch_.Dir();
};

// The iteration itself holds a descriptor on /proc/self/fd, and that one may be counted too. Only
// the difference between two calls means anything, not the number itself.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

// Collects the lines of a file through a buffer of bufSize bytes. The file and buf are declared
// before the reader because it refers to both. When a later line fails, the lines gathered so far
// are dropped with the vector.
Result<std::vector<std::string>> Lines(const std::string& path, size_t bufSize) {
  auto file = File::Open(path);
  ZELVORA_TRY(file);
  std::vector<char> buf(bufSize);
  LineReader reader(*file, buf);
  std::vector<std::string> out;
  for (;;) {
    auto line = reader.Next();
    ZELVORA_TRY(line);
    // The outer Result was checked above; this tests the inner optional, so an empty line, which
    // is a value holding "", does not end the loop.
    if (!*line) return out;
    // The view is good only until the next call to Next, so the text is copied into a string here.
    out.emplace_back(**line);
  }
}

TEST_F(FileTest, LineReaderSplitsLinesAndRefusesOversizedOnes) {
  struct Case {
    const char* name;
    std::string content;
    size_t bufSize;
    std::vector<std::string> want;
    bool fails = false;
  };
  const std::string longLine(100, 'x');
  // With 8 bytes, "abcdefg" and its newline just fit, while "abcdefgh" leaves no room for one and
  // fails even at end of file. In the refill case the first 8 bytes are "abc\ndefg", so "defgh" is
  // cut and must be completed by a later read.
  const Case cases[] = {
      {"empty file has no lines", "", 16, {}},
      {"one bare newline is one empty line", "\n", 16, {""}},
      {"last line without newline", "a\nb", 16, {"a", "b"}},
      {"carriage return before newline dropped", "a\r\nb\r\n", 16, {"a", "b"}},
      {"inner carriage return kept", "a\rb\n", 16, {"a\rb"}},
      {"empty lines kept", "a\n\n\nb\n", 16, {"a", "", "", "b"}},
      {"lines refilled across a small buffer", "abc\ndefgh\nij\nklmno\n", 8, {"abc", "defgh", "ij", "klmno"}},
      {"line of buffer size minus one plus newline fits", "abcdefg\nx\n", 8, {"abcdefg", "x"}},
      {"line filling the buffer without newline fails", "abcdefgh\n", 8, {}, true},
      {"last line filling the buffer at end of file fails", "abcdefgh", 8, {}, true},
      {"long line within a large buffer", longLine + "\nend\n", 4096 * 3, {longLine, "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Lines(Write("lines", c.content), c.bufSize);
    if (c.fails) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so error() is not touched on a
    // result that holds a value.
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(FileTest, LineReaderHandlesLinesSpanningSeveralReads) {
  // Longer than the first read, so the line arrives in more than one piece.
  std::string big(10000, 'y');
  // The file has 6 + 10001 + 4 = 10011 bytes, so the 16384-byte buffer can hold it whole and no
  // line is refused for its length.
  auto got = Lines(Write("big", "short\n" + big + "\ntail"), 16384);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, (std::vector<std::string>{"short", big, "tail"}));
}

TEST_F(FileTest, ReadAllUsesScratchOrOverflow) {
  struct Case {
    const char* name;
    std::string content;
    bool inScratch;
  };
  // A file of exactly 32 bytes is expected in overflow: a scratch filled to its last byte does not
  // show whether more follows.
  const Case cases[] = {
      {"empty", "", true},
      {"smaller than scratch", "0.52 0.58\n", true},
      {"exactly scratch size", std::string(32, 'a'), false},
      {"much larger than scratch", std::string(20000, 'b') + "end", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char scratch[32];
    // Starts with old content so that a result mixing it with the file's bytes would fail the
    // comparison.
    std::string overflow = "stale";
    auto got = ReadAll(Write("all", c.content), scratch, overflow);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.content);
    // Comparing addresses tells which buffer the view points into. The empty file must view
    // scratch as well, not a null pointer.
    EXPECT_EQ(got->data() == scratch, c.inScratch);
  }
}

TEST_F(FileTest, ErrorsNameTheOperationAndPath) {
  std::string missing = (dir_ / "missing").string();
  auto f = File::Open(missing);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message, "open " + missing + ": No such file or directory");

  char scratch[16];
  std::string overflow;
  // Opening a directory read-only succeeds on Linux and only the read fails, hence "read" rather
  // than "open" in the text. These errors keep the system's capital letter, unlike those of
  // ReadRegularFile.
  auto dir = ReadAll(dir_.string(), scratch, overflow);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().message, "read " + dir_.string() + ": Is a directory");
}

TEST_F(FileTest, ReadRegularFileRefusesWhatIsNotASmallRegularFile) {
  using Kind = ReadFailure::Kind;
  constexpr size_t kCap = 1024;
  struct Case {
    const char* name;
    std::function<std::string()> path;  // sets the case up and names the path to read
    std::string want;                   // the content, when it succeeds
    std::optional<Kind> failure = {};
    std::string message = {};  // the error text, "{}" standing for the path
  };
  const std::string atCap(kCap, 'a');
  // A row without a failure kind is expected to succeed. Only a path with nothing there counts as
  // kMissing; going through a regular file fails to open too, but is kUnreadable.
  const Case cases[] = {
      {"a normal file", [&] { return Write("list.json", "[]\n"); }, "[]\n"},
      {"an empty file", [&] { return Write("empty", ""); }, ""},
      {"exactly the cap", [&] { return Write("full", atCap); }, atCap},
      {"one byte over the cap", [&] { return Write("over", atCap + "b"); }, "", Kind::kUnreadable,
       "read {}: larger than 1 KiB"},
      // A FIFO without a writer would hold a blocking open, and one with a
      // writer a read, for as long as the writer likes.
      {"a FIFO", [&] {
         std::string p = (dir_ / "fifo").string();
         // EXPECT is needed here: a failing ASSERT returns without a value, which does not compile
         // in a lambda that returns a string.
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return p;
       },
       "", Kind::kUnreadable, "read {}: not a regular file"},
      // Endless: reading it would fill memory.
      {"/dev/zero", [] { return std::string("/dev/zero"); }, "", Kind::kUnreadable, "read {}: not a regular file"},
      {"a directory", [&] { return dir_.string(); }, "", Kind::kUnreadable, "read {}: is a directory"},
      // /proc files claim size 0; the cap must hold against what is read.
      {"a file larger than the size it claims", [] { return std::string("/proc/self/maps"); }, "",
       Kind::kUnreadable, "read {}: larger than 1 KiB"},
      {"missing", [&] { return (dir_ / "missing").string(); }, "", Kind::kMissing,
       "open {}: no such file or directory"},
      {"a path through a regular file", [&] { return Write("plain", "x") + "/list.json"; }, "", Kind::kUnreadable,
       "open {}: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called once per case, since it creates files as a side effect and a second mkfifo on the
    // same path would fail.
    std::string path = c.path();
    auto got = ReadRegularFile(path, kCap);
    if (!c.failure) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.want);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << "read " << got->size() << " bytes";
    EXPECT_EQ(got.error().kind, *c.failure);
    std::string message = c.message;
    message.replace(message.find("{}"), 2, path);
    EXPECT_EQ(got.error().message, message);
    // The reason alone is what follows "<op> <path>: ".
    EXPECT_EQ(got.error().reason, message.substr(message.find(path) + path.size() + 2));
  }
}

TEST_F(FileTest, ReadRegularFileNamesTheCapInItsLargestUnit) {
  // One byte more than the largest cap below, so every row is refused for size and only the
  // wording differs.
  std::string big = Write("big", std::string((size_t{1} << 20) + 1, 'x'));
  struct Case {
    size_t cap;
    const char* want;
  };
  // 2048 is a whole number of KiB and is named so; 1000 is not, and stays in bytes. Zero is also
  // given in bytes.
  const Case cases[] = {
      {size_t{1} << 20, "larger than 1 MiB"},
      {2048, "larger than 2 KiB"},
      {1000, "larger than 1000 bytes"},
      {0, "larger than 0 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cap);
    auto got = ReadRegularFile(big, c.cap);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "read " + big + ": " + c.want);
  }
}

TEST_F(FileTest, ReadRegularFileRefusesAnUnreadableFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not stop root";
  std::string secret = Write("secret", "[]");
  // Mode 0 denies reading even to the owner. The file still exists, so the kind must be
  // kUnreadable and not kMissing.
  ASSERT_EQ(::chmod(secret.c_str(), 0), 0);
  auto got = ReadRegularFile(secret, 1024);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ReadFailure::Kind::kUnreadable);
  EXPECT_EQ(got.error().message, "open " + secret + ": permission denied");
}

// The check a caller makes before handing a path to a library that opens it
// itself refuses exactly what the reader refuses, without reading a byte.
TEST_F(FileTest, CheckRegularFileRefusesWhatTheReaderRefusesWithoutReading) {
  using Kind = ReadFailure::Kind;
  constexpr size_t kCap = 1024;
  struct Case {
    const char* name;
    std::function<std::string()> path;
    std::optional<Kind> failure = {};
    std::string message = {};  // "{}" standing for the path
  };
  // /proc/self/maps has no row here: the check judges the claimed size, which is 0 for that file,
  // so only reading finds it too large.
  const Case cases[] = {
      {"a normal file", [&] { return Write("cert.pem", "PEM"); }},
      {"exactly the cap", [&] { return Write("full", std::string(kCap, 'a')); }},
      {"one byte over the cap", [&] { return Write("over", std::string(kCap + 1, 'a')); }, Kind::kUnreadable,
       "read {}: larger than 1 KiB"},
      {"a FIFO without a writer", [&] {
         std::string p = (dir_ / "fifo").string();
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return p;
       },
       Kind::kUnreadable, "read {}: not a regular file"},
      {"/dev/zero", [] { return std::string("/dev/zero"); }, Kind::kUnreadable, "read {}: not a regular file"},
      {"a directory", [&] { return dir_.string(); }, Kind::kUnreadable, "read {}: is a directory"},
      {"missing", [&] { return (dir_ / "missing").string(); }, Kind::kMissing, "open {}: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.path();
    auto got = CheckRegularFile(path, kCap);
    if (!c.failure) {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_TRUE(S_ISREG(got->mode));
      EXPECT_EQ(got->size, std::filesystem::file_size(path));
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, *c.failure);
    std::string message = c.message;
    message.replace(message.find("{}"), 2, path);
    EXPECT_EQ(got.error().message, message);
    // For "open /x: is a directory" the path starts at 5 and is 2 long; 2 more skip the colon and
    // space, so the reason starts at 9.
    EXPECT_EQ(got.error().reason, message.substr(message.find(path) + path.size() + 2));
    // The reader gives the same answer for the same file.
    auto read = ReadRegularFile(path, kCap);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, got.error().message);
  }
}

TEST_F(FileTest, ReadRegularFileTellsTheModeAndOwnerOfWhatItRead) {
  std::string path = Write("pgpass", "*:*:*:*:pw\n");
  // Set explicitly because the mode a new file gets depends on the umask.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  FileFacts facts;
  auto got = ReadRegularFile(path, 1024, &facts);
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // The mask drops the file type bits: a regular file with these permissions has st_mode 0100640,
  // which leaves 0640.
  EXPECT_EQ(facts.mode & 07777, 0640u);
  EXPECT_TRUE(S_ISREG(facts.mode));
  EXPECT_EQ(facts.owner, ::geteuid());
  EXPECT_EQ(facts.size, got->size());
}

TEST_F(FileTest, DescriptorsAreClosedOnEveryPath) {
  std::string ok = Write("ok", "a\nb\n");
  std::string tooLong = Write("long", std::string(64, 'z'));
  std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Taken after the setup, so that only the calls in the loop can change the count.
  size_t before = OpenDescriptors();
  for (int i = 0; i < 50; i++) {
    char scratch[8];
    std::string overflow;
    (void)ReadAll(ok, scratch, overflow);
    (void)ReadAll(dir_.string(), scratch, overflow);
    (void)ReadAll(tooLong, scratch, overflow);
    // With a cap of 16, ok (4 bytes) is accepted, while tooLong (64 bytes), the FIFO and the
    // directory are refused, so success and refusal after opening are both covered.
    for (const std::string& path : {ok, tooLong, fifo, dir_.string()}) {
      (void)ReadRegularFile(path, 16);
      (void)CheckRegularFile(path, 16);
    }
    (void)Lines(ok, 16);
    (void)Lines(tooLong, 16);
    auto moved = File::Open(ok);
    ASSERT_TRUE(moved.has_value());
    File other = std::move(*moved);
    auto again = File::Open(ok);
    ASSERT_TRUE(again.has_value());
    // The target already owns a descriptor. Assignment must close that one before taking over the
    // new one, or each pass would leave one open.
    other = std::move(*again);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace zelvora::fs
