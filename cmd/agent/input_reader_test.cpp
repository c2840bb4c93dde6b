/*
 * Runs ReadInput against real descriptors: pipes filled by a helper class, and one descriptor that
 * is not open. A table of cases checks the text returned, the refusal of input over the limit, and
 * what stays unread for the next reader. The order within a case matters, as ReadInput must run
 * before the pipe is drained for comparison.
 */
#include "cmd/agent/input_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>

namespace zelvora::input {
namespace {

// A pipe holding `text`, its write end closed, so a read sees end of input
// after it. Large texts are written by a thread, as a pipe holds only so much.
class Pipe {
 public:
  explicit Pipe(std::string text) {
    EXPECT_EQ(::pipe(fds_), 0);
    // The thread gets its own copies of the descriptor and the text, so it touches no member of
    // the object.
    writer_ = std::thread([fd = fds_[1], text = std::move(text)] {
      size_t done = 0;
      // One write may take only part of the text, so the loop goes on from where the last one
      // stopped.
      while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    });
  }
  ~Pipe() {
    ::close(fds_[0]);  // unblocks a writer the reader left behind
    // Destroying a thread that was not joined would end the test program.
    writer_.join();
  }
  // A copy would close the same descriptor a second time.
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  [[nodiscard]] int ReadEnd() const { return fds_[0]; }
  // What is still unread.
  std::string Rest() const {
    // Reads until the writer closes its end, and consumes what it returns: a second call gives "".
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

TEST(ReadInputTest, StopsWhereAskedAndRefusesMoreThanTheLimit) {
  struct Case {
    const char* name;
    std::string in;
    size_t limit;
    Until until;
    std::optional<std::string> want;  // no value: refused as too long
    std::string wantRest;             // left unread on the descriptor
  };
  // More than two of ReadInput's 4096-byte buffers, so the limit is checked on the sum of several
  // reads.
  const std::string big(10000, 'x');
  const Case cases[] = {
      {"whole input", "a\nb\n", 16, Until::kEnd, "a\nb\n", ""},
      {"empty input", "", 16, Until::kEnd, "", ""},
      {"exactly the limit", "abcd", 4, Until::kEnd, "abcd", ""},
      {"one byte over", "abcde", 4, Until::kEnd, std::nullopt, ""},
      {"many reads' worth", big, big.size(), Until::kEnd, big, ""},
      {"many reads' worth, over", big, big.size() - 1, Until::kEnd, std::nullopt, ""},
      {"first line, rest unread", "url\nnext\n", 16, Until::kNewline, "url", "next\n"},
      {"line without newline", "url", 16, Until::kNewline, "url", ""},
      {"empty line", "\nnext", 16, Until::kNewline, "", "next"},
      {"line of the limit", "abcd\nz", 4, Until::kNewline, "abcd", "z"},
      {"line over the limit", "abcde\n", 4, Until::kNewline, std::nullopt, "\n"},
      {"carriage return kept", "url\r\n", 16, Until::kNewline, "url\r", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe pipe(c.in);
    auto got = ReadInput(pipe.ReadEnd(), c.limit, c.until);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(pipe.Rest(), c.wantRest);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, ReadFailure::Kind::kTooLong);
      // A line is read byte by byte, so refusal comes after exactly limit + 1 bytes: "abcde" with
      // limit 4 leaves the newline. Reading to the end takes larger chunks, so what remains is not
      // compared.
      if (c.until == Until::kNewline) {
        EXPECT_EQ(pipe.Rest(), c.wantRest);
      }
    }
  }
}

// Descriptor -1 is never open, so the first read fails at once with EBADF and no pipe is needed.
TEST(ReadInputTest, AReadErrorCarriesItsErrno) {
  auto got = ReadInput(-1, 16, Until::kEnd);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ReadFailure::Kind::kSystem);
  EXPECT_EQ(got.error().err, EBADF);
}

}  // namespace
}  // namespace zelvora::input
