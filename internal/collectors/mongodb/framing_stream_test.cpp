#include "internal/collectors/mongodb/framing_stream.h"

#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace zelvora::collectors::mongodb {
namespace {

std::string Message(int32_t length, size_t bodyBytes) {
  std::string m(4 + bodyBytes, '\x5a');
  const auto u = static_cast<uint32_t>(length);
  for (int i = 0; i < 4; i++) m[i] = static_cast<char>(u >> (8 * i));
  return m;
}

std::string WellFormed(int32_t length) { return Message(length, static_cast<size_t>(length) - 4); }

void PutInt32(std::string& m, size_t at, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (size_t i = 0; i < 4; i++) m[at + i] = static_cast<char>(u >> (8 * i));
}

// A whole message of `length` bytes with `opcode`, whose bytes 20 to 23 (the
// uncompressed size, for a compressed one) hold `sizeField`.
std::string WithOpcode(int32_t length, int32_t opcode, int32_t sizeField) {
  std::string m = WellFormed(length);
  PutInt32(m, 12, opcode);
  PutInt32(m, 16, 2013);  // the original opcode: OP_MSG
  PutInt32(m, 20, sizeField);
  return m;
}

constexpr int32_t kMax = static_cast<int32_t>(ReplyFraming::kMaxLength);

TEST(ReplyFramingTest, AcceptsLengthsInRangeAndStopsAtTheFirstOneOutOfIt) {
  struct Case {
    const char* name;
    std::string stream;
    bool want;
  };
  const Case cases[] = {
      {"two messages back to back", WellFormed(16) + WellFormed(300), true},
      {"a body full of length-like bytes is skipped", Message(20, 16) + WellFormed(16), true},
      {"largest length accepted", Message(kMax, 0), true},
      {"shorter than a header", Message(15, 11), false},
      {"zero", Message(0, 0), false},
      {"one past the largest", Message(kMax + 1, 0), false},
      {"a server's default maximum, 48 MB", Message(48'000'000, 0), false},
      {"compressed, inflating to the largest accepted", WithOpcode(40, 2012, kMax - 16), true},
      {"compressed, inflating one past it", WithOpcode(40, 2012, kMax - 15), false},
      {"compressed, inflating to 2 GiB", WithOpcode(40, 2012, 0x7fffffff), false},
      {"compressed, negative size", WithOpcode(40, 2012, -1), false},
      {"compressed and too big after a good message", WellFormed(16) + WithOpcode(24, 2012, kMax), false},
      {"not compressed: bytes 20 to 23 are no size", WithOpcode(40, 2013, 0x7fffffff), true},
      // The next message's length, read as a size, would be one too large.
      {"compressed, too short to state a size, then a message at the largest length",
       [] {
         std::string m = WellFormed(20);
         PutInt32(m, 12, 2012);
         return m + Message(kMax, 0);
       }(),
       true},
      {"2 GiB less one", Message(0x7fffffff, 0), false},
      {"negative", Message(-1, 0), false},
      {"bad length after a good message", WellFormed(16) + Message(5, 0), false},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, c.stream.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      ReplyFraming framing;
      bool ok = true;
      for (size_t at = 0; at < c.stream.size() && ok; at += chunk) {
        const size_t n = std::min(chunk, c.stream.size() - at);
        ok = framing.Consume(reinterpret_cast<const uint8_t*>(c.stream.data() + at), n);
      }
      EXPECT_EQ(ok, c.want);
      EXPECT_EQ(framing.Broken(), !c.want);
    }
  }
}

TEST(ReplyFramingTest, SaysWhichFieldWasOutOfRange) {
  struct Case {
    const char* name;
    std::string stream;
    std::string want;
  };
  const Case cases[] = {
      {"shorter than a header", Message(15, 11), "a message of 15 bytes announced, less than its 16-byte header"},
      {"negative", Message(-1, 0), "a message of -1 bytes announced, less than its 16-byte header"},
      {"one past the largest", WellFormed(16) + Message(kMax + 1, 0),
       "a message of 2097153 bytes announced, more than the 2097152 accepted"},
      {"compressed, inflating to 2 GiB", WithOpcode(40, 2012, 0x7fffffff),
       "a compressed message of 2147483647 bytes uncompressed announced, more than the 2097136 accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyFraming framing;
    EXPECT_FALSE(framing.Consume(reinterpret_cast<const uint8_t*>(c.stream.data()), c.stream.size()));
    EXPECT_EQ(framing.Why(), c.want);
  }
}

TEST(ReplyFramingTest, StaysBrokenWhateverFollows) {
  ReplyFraming framing;
  const std::string bad = Message(-1, 0);
  const std::string good = WellFormed(16);
  EXPECT_FALSE(framing.Consume(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()));
  EXPECT_FALSE(framing.Consume(reinterpret_cast<const uint8_t*>(good.data()), good.size()));
}

// An inner stream that serves scripted bytes, a few at a time.
struct FakeStream {
  mongoc_stream_t vtable{};
  std::string data;
  size_t at = 0;
  size_t perRead = 5;
  int reads = 0;
  std::string written;
  bool* destroyed = nullptr;
};

FakeStream* Fake(mongoc_stream_t* s) { return reinterpret_cast<FakeStream*>(s); }

mongoc_stream_t* NewFake(std::string data, bool* destroyed) {
  auto* f = new FakeStream{};
  f->data = std::move(data);
  f->destroyed = destroyed;
  f->vtable.type = 1000;
  f->vtable.destroy = [](mongoc_stream_t* s) {
    *Fake(s)->destroyed = true;
    delete Fake(s);
  };
  f->vtable.readv = [](mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, size_t, int32_t) -> ssize_t {
    FakeStream* f = Fake(s);
    f->reads++;
    size_t total = 0;
    for (size_t i = 0; i < iovcnt; i++) {
      const size_t n = std::min({iov[i].iov_len, f->data.size() - f->at, f->perRead - total});
      std::memcpy(iov[i].iov_base, f->data.data() + f->at, n);
      f->at += n;
      total += n;
    }
    return static_cast<ssize_t>(total);
  };
  f->vtable.writev = [](mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, int32_t) -> ssize_t {
    size_t total = 0;
    for (size_t i = 0; i < iovcnt; i++) {
      Fake(s)->written.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
      total += iov[i].iov_len;
    }
    return static_cast<ssize_t>(total);
  };
  return &f->vtable;
}

TEST(FramingStreamTest, PassesGoodRepliesAndWritesThroughUnchanged) {
  bool destroyed = false;
  const std::string replies = WellFormed(16) + WellFormed(23);
  mongoc_stream_t* inner = NewFake(replies, &destroyed);
  mongoc_stream_t* s = NewFramingStream(inner);
  EXPECT_EQ(mongoc_stream_get_base_stream(s), inner);

  std::string got;
  char buf[4];
  ssize_t n;
  while ((n = mongoc_stream_read(s, buf, sizeof buf, 1, 100)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(got, replies);

  EXPECT_EQ(mongoc_stream_write(s, const_cast<char*>("hello"), 5, 100), 5);
  EXPECT_EQ(Fake(inner)->written, "hello");
  mongoc_stream_destroy(s);
  EXPECT_TRUE(destroyed);
}

TEST(FramingStreamTest, FailsTheReadThatBringsABadLengthAndEveryReadAfter) {
  bool destroyed = false;
  mongoc_stream_t* inner = NewFake(WellFormed(16) + Message(-1, 64), &destroyed);
  Fake(inner)->perRead = 16;
  mongoc_stream_t* s = NewFramingStream(inner);
  char buf[16];
  ASSERT_EQ(mongoc_stream_read(s, buf, 16, 16, 100), 16);  // the good message
  errno = 0;
  EXPECT_EQ(mongoc_stream_read(s, buf, 4, 4, 100), -1);
  EXPECT_EQ(errno, EPROTO);
  const int readsSoFar = Fake(inner)->reads;
  EXPECT_EQ(mongoc_stream_read(s, buf, 4, 4, 100), -1);
  EXPECT_EQ(Fake(inner)->reads, readsSoFar) << "a broken stream must not read on";
  mongoc_stream_failed(s);
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace zelvora::collectors::mongodb
