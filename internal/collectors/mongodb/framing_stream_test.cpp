/*
 * Tests the guard that follows MongoDB message framing, first as the bare ReplyFraming state
 * machine and then as the stream that wraps another one. Small builders assemble wire messages
 * byte by byte, and can make a length field disagree with the bytes that follow it. The framing
 * tests feed these in chunks of several sizes and look at the verdict, the reason given and the
 * bytes released. The stream tests put the wrapper in front of a scripted inner stream and read
 * through libmongoc's own stream calls, so return values, errno and ownership are checked as the
 * library would meet them.
 */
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

// The announced length and the bytes present are independent: Message(-1, 64) is 68 bytes
// announcing -1. The 0x5a filler also fills the opcode field, giving one that is neither OP_MSG,
// OP_REPLY nor OP_COMPRESSED, so the contents are not looked into.
std::string Message(int32_t length, size_t bodyBytes) {
  std::string m(4 + bodyBytes, '\x5a');
  // Shifting the unsigned value gives little-endian bytes for negative lengths too: -1 becomes
  // four 0xff bytes.
  const auto u = static_cast<uint32_t>(length);
  for (int i = 0; i < 4; i++) m[i] = static_cast<char>(u >> (8 * i));
  return m;
}

// The length counts its own four bytes, hence the 4 taken off the body. A length below 4 would
// wrap around in size_t, so callers stay at 16 or more.
std::string WellFormed(int32_t length) { return Message(length, static_cast<size_t>(length) - 4); }

// Overwrites four bytes in place; the string must already reach at + 4, since nothing here grows
// it.
void PutInt32(std::string& m, size_t at, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (size_t i = 0; i < 4; i++) m[at + i] = static_cast<char>(u >> (8 * i));
}

// A whole message of `length` bytes with `opcode`, whose bytes 20 to 23 (the
// uncompressed size, for a compressed one) hold `sizeField`.
std::string WithOpcode(int32_t length, int32_t opcode, int32_t sizeField) {
  // The length must be at least 24, or the size field written at bytes 20 to 23 would fall outside
  // the string.
  std::string m = WellFormed(length);
  PutInt32(m, 12, opcode);
  PutInt32(m, 16, 2013);  // the original opcode: OP_MSG
  PutInt32(m, 20, sizeField);
  return m;
}

// Narrowed to int32_t because the length field and the builders take that type; at 2097152 it
// fits, and kMax + 1 does too.
constexpr int32_t kMax = static_cast<int32_t>(ReplyFraming::kMaxLength);

// A true verdict means only that nothing has been refused so far. Message(kMax, 0) stops after its
// length field, so that case shows the length being accepted while the message is still under way.
TEST(ReplyFramingTest, AcceptsLengthsInRangeAndStopsAtTheFirstOneOutOfIt) {
  struct Case {
    const char* name;
    std::string stream;
    bool want;
  };
  // The uncompressed size leaves room for a 16-byte header within the same limit, so kMax - 16
  // (2097136) passes and kMax - 15 does not. In the 24-byte compressed case the message ends
  // exactly where its size field does, the shortest length at which that check still applies.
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
      {"not compressed: bytes 20 to 23 are no size", WithOpcode(40, 2004, 0x7fffffff), true},
      // The next message's length, read as a size, would be one too large.
      {"compressed, too short to state a size, then a message at the largest length",
       [] {
         // A message of 20 bytes ends before byte 20, where the size would start, so its length
         // alone must switch the size check off. The four bytes that follow belong to the next
         // message and must be read as a length.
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
    // Chunks of 1 and 3 split the length field over several calls, 7 puts message boundaries
    // inside a chunk, and the last size hands over everything at once, so one call has to walk
    // through all the messages.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, c.stream.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      ReplyFraming framing;
      bool ok = true;
      for (size_t at = 0; at < c.stream.size() && ok; at += chunk) {
        const size_t n = std::min(chunk, c.stream.size() - at);
        // Feeding stops at the first refusal, so `ok` keeps the verdict of the call that found the
        // fault.
        ok = framing.Consume(reinterpret_cast<const uint8_t*>(c.stream.data() + at), n);
      }
      EXPECT_EQ(ok, c.want);
      EXPECT_EQ(framing.Broken(), !c.want);
    }
  }
}

// Each stream goes in with a single call, so the case with a good message in front also shows that
// Consume carries on to the second message within the same call.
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

// Wire pieces for the layout cases. A document's content is filler: only
// its length field matters to the guard.
std::string Int32(int32_t v) {
  // Starts from four NUL bytes because PutInt32 only overwrites.
  std::string s(4, '\0');
  PutInt32(s, 0, v);
  return s;
}

// Four length bytes, the filler and the closing NUL: Doc(17) has 12 filler bytes and Doc(5), the
// smallest possible, has none. Anything below 5 would wrap the filler count.
std::string Doc(int32_t length) { return Int32(length) + std::string(static_cast<size_t>(length) - 5, 'd') + '\0'; }

// A document of `actual` bytes whose length field says `claimed`.
std::string DocClaiming(int32_t claimed, size_t actual) { return Int32(claimed) + std::string(actual - 4, 'd'); }

// Kind byte 0 and one document. With a 16-byte header and 4 bytes of flags before it, the kind
// byte lands at byte 20 of an OP_MSG and the document at byte 21, the offset the expected reasons
// name.
std::string Body(const std::string& doc) { return '\0' + doc; }

// The section's size counts itself, the name with its NUL and the documents, but not the kind
// byte. Sequence("d", Doc(17)) therefore states 4 + 1 + 1 + 17 = 23 and takes 24 bytes.
std::string Sequence(const std::string& name, const std::string& docs) {
  return '\1' + Int32(static_cast<int32_t>(4 + name.size() + 1 + docs.size())) + name + '\0' + docs;
}

// The length is computed from the body, so the outer framing is right by construction and a
// refusal has to come from the layout inside. The 7 and 1 fill the request and response ids.
std::string Framed(int32_t opcode, const std::string& body) {
  std::string m = Int32(static_cast<int32_t>(16 + body.size())) + Int32(7) + Int32(1) + Int32(opcode) + body;
  return m;
}

// The flag bits and the trailing four bytes are set separately, so a case can claim a checksum
// (bit 0) that is not there. "sum!" is no real checksum; the accepted cases pass with it because
// only its room is accounted for.
std::string OpMsg(uint32_t flags, const std::string& sections, bool checksum = false) {
  return Framed(2013, Int32(static_cast<int32_t>(flags)) + sections + (checksum ? std::string("sum!") : ""));
}

// After the header come the response flags, an 8-byte cursor id, the starting position and the
// document count: 20 bytes, which puts the first document at byte 36.
std::string OpReply(int32_t numberReturned, const std::string& docs) {
  return Framed(1, Int32(0) + std::string(8, '\0') + Int32(0) + Int32(numberReturned) + docs);
}

// Returns all that was released, taken only after feeding ends. After a refusal this still yields
// the good messages that came before it, and would expose any byte of the refused one that slipped
// through.
std::string Feed(ReplyFraming& framing, const std::string& stream, size_t chunk, bool* ok) {
  *ok = true;
  for (size_t at = 0; at < stream.size() && *ok; at += chunk) {
    const size_t n = std::min(chunk, stream.size() - at);
    *ok = framing.Consume(reinterpret_cast<const uint8_t*>(stream.data() + at), n);
  }
  std::string ready(framing.Ready(), '\0');
  framing.Take(reinterpret_cast<uint8_t*>(ready.data()), ready.size());
  return ready;
}

// Each case follows a good reply, which must come out whole and unchanged;
// nothing of a refused message may come out at all.
TEST(ReplyFramingTest, RefusesRepliesWhoseDocumentsDoNotFitTheirMessage) {
  struct Case {
    const char* name;
    std::string message;
    std::string want;  // empty: accepted, otherwise why it is refused
  };
  const std::string ok = Doc(17);
  // Offsets in the reasons count from the start of the refused message. For the document running
  // into the checksum, the message has 42 bytes and its sections end at 38; a document at 21
  // claiming 19 ends at 40, inside the message but past the sections. For the overrunning sequence
  // document, the section ends at 39 + 23 = 62 while the document at 45 claims 18 and ends at 63;
  // the added "x" makes the message 63 bytes long, so only the section's bound is broken.
  const Case cases[] = {
      {"OP_MSG with its document", OpMsg(0, Body(ok)), ""},
      {"OP_MSG with an empty document", OpMsg(0, Body(Doc(5))), ""},
      {"OP_MSG with a document sequence", OpMsg(0, Body(ok) + Sequence("documents", Doc(5) + ok)), ""},
      {"OP_MSG with an empty document sequence", OpMsg(0, Body(ok) + Sequence("d", "")), ""},
      {"OP_MSG with a checksum", OpMsg(1, Body(ok), true), ""},
      {"OP_MSG with moreToCome and a checksum", OpMsg(3, Body(ok) + Sequence("d", ok), true), ""},
      {"document longer than the message", OpMsg(0, Body(DocClaiming(4113, 17))),
       "a document of 4113 bytes announced at byte 21 of a 38-byte message, past its end"},
      {"document one byte longer than the message", OpMsg(0, Body(DocClaiming(18, 17))),
       "a document of 18 bytes announced at byte 21 of a 38-byte message, past its end"},
      {"document of 2 GiB less one", OpMsg(0, Body(DocClaiming(0x7fffffff, 17))),
       "a document of 2147483647 bytes announced at byte 21 of a 38-byte message, past its end"},
      {"document running into the checksum", OpMsg(1, Body(DocClaiming(19, 17)), true),
       "a document of 19 bytes announced at byte 21 of a 42-byte message, into its checksum"},
      {"checksum flag on a message that has none", OpMsg(1, Body(ok)),
       "a document of 17 bytes announced at byte 21 of a 38-byte message, into its checksum"},
      {"document shorter than an empty one", OpMsg(0, Body(DocClaiming(4, 17))),
       "a document of 4 bytes announced at byte 21, less than the 5 of an empty one"},
      {"negative document length", OpMsg(0, Body(DocClaiming(-1, 17))),
       "a document of -1 bytes announced at byte 21, less than the 5 of an empty one"},
      {"document shorter than it is", OpMsg(0, Body(DocClaiming(9, 17))),
       "a section of kind 100 at byte 30 after the reply's document"},
      {"document cut off in its length field", OpMsg(0, std::string("\0\x05\0", 3)),
       "a document at byte 21 of a 23-byte message, past its end"},
      {"no room for the flag bits", Framed(2013, "fl"), "an OP_MSG of 18 bytes, too short for its flag bits"},
      {"no room for a checksum", Framed(2013, Int32(1) + "sum"), "an OP_MSG of 23 bytes, too short for its checksum"},
      {"no sections", OpMsg(0, ""), "an OP_MSG of 20 bytes with no sections"},
      {"sequence overrunning the message", OpMsg(0, Body(ok) + '\1' + Int32(400) + "d" + '\0' + ok),
       "a section of 400 bytes announced at byte 39 of a 62-byte message, past its end"},
      {"sequence too short for its name", OpMsg(0, Body(ok) + '\1' + Int32(4) + ok),
       "a section of 4 bytes announced at byte 39, too short for its name"},
      {"sequence name running past its section", OpMsg(0, Body(ok) + '\1' + Int32(7) + "abc" + ok),
       "a section at byte 39 whose name runs past its end"},
      {"sequence document overrunning its section",
       OpMsg(0, Body(ok) + '\1' + Int32(4 + 2 + 17) + "d" + '\0' + DocClaiming(18, 17) + "x"),
       "a document of 18 bytes announced at byte 45 past the end of its section at byte 62"},
      {"sequence first, where the reply's document belongs", OpMsg(0, Sequence("d", ok)),
       "a section of kind 1 at byte 20 where the reply's document belongs"},
      {"two documents", OpMsg(0, Body(ok) + Body(ok)), "a section of kind 0 at byte 38 after the reply's document"},
      {"unknown section kind", OpMsg(0, Body(ok) + "\x07" + ok),
       "a section of kind 7 at byte 38 after the reply's document"},
      {"three sections", OpMsg(0, Body(ok) + Sequence("a", ok) + Sequence("b", ok)),
       "a section at byte 62, more than the 2 a reply may hold"},
      {"OP_REPLY with its documents", OpReply(2, ok + Doc(5)), ""},
      {"OP_REPLY with none", OpReply(0, ""), ""},
      {"OP_REPLY announcing more documents than it holds", OpReply(3, ok + ok),
       "an OP_REPLY announcing 3 documents, holding 2"},
      {"OP_REPLY document longer than the message", OpReply(1, DocClaiming(4113, 17)),
       "a document of 4113 bytes announced at byte 36 of a 53-byte message, past its end"},
      {"OP_REPLY second document longer than the message", OpReply(2, ok + DocClaiming(40, 17)),
       "a document of 40 bytes announced at byte 53 of a 70-byte message, past its end"},
      {"OP_REPLY document shorter than an empty one", OpReply(1, DocClaiming(0, 17)),
       "a document of 0 bytes announced at byte 36, less than the 5 of an empty one"},
      {"OP_REPLY with bytes after its documents", OpReply(1, ok + "xyz"),
       "3 bytes after the last of an OP_REPLY's 1 documents"},
      {"OP_REPLY announcing a negative count", OpReply(-1, ok), "an OP_REPLY announcing -1 documents"},
      {"OP_REPLY too short for its reply header", Framed(1, std::string(19, '\0')),
       "an OP_REPLY of 35 bytes, too short for its 20-byte reply header"},
      // Not checked inside: what the library does with these is its own.
      {"compressed", WithOpcode(40, 2012, 100), ""},
      {"another opcode", Framed(2004, DocClaiming(4113, 17)), ""},
  };
  const std::string before = OpMsg(0, Body(ok));
  for (const Case& c : cases) {
    const std::string stream = before + c.message;
    // The leading reply is 38 bytes, so with chunks of 5 one call brings its last 3 bytes together
    // with the first 2 of the message under test.
    for (size_t chunk : {size_t{1}, size_t{5}, stream.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
      ReplyFraming framing;
      bool ok = false;
      const std::string out = Feed(framing, stream, chunk, &ok);
      EXPECT_EQ(ok, c.want.empty());
      EXPECT_EQ(framing.Why(), c.want);
      // Being broken does not discard what was already released: the leading reply can still be
      // taken in full.
      EXPECT_EQ(out, c.want.empty() ? stream : before);
    }
  }
}

TEST(ReplyFramingTest, HoldsAMessageUntilItIsWhole) {
  ReplyFraming framing;
  const std::string m = OpMsg(0, Body(Doc(17)));
  const auto* p = reinterpret_cast<const uint8_t*>(m.data());
  EXPECT_EQ(framing.Missing(), 4u);
  ASSERT_TRUE(framing.Consume(p, 4));
  EXPECT_EQ(framing.Missing(), m.size() - 4);
  // Feeds 33 of the 34 remaining bytes, leaving the message one byte short; none of the 37 bytes
  // held may be offered yet.
  ASSERT_TRUE(framing.Consume(p + 4, m.size() - 5));
  EXPECT_EQ(framing.Ready(), 0u);
  EXPECT_EQ(framing.Missing(), 1u);
  ASSERT_TRUE(framing.Consume(p + m.size() - 1, 1));
  EXPECT_EQ(framing.Ready(), m.size());
  EXPECT_EQ(framing.Missing(), 4u);  // the next message's length
}

// Nothing resets the broken state, because after a bad length there is no telling where the next
// message starts.
TEST(ReplyFramingTest, StaysBrokenWhateverFollows) {
  ReplyFraming framing;
  const std::string bad = Message(-1, 0);
  const std::string good = WellFormed(16);
  EXPECT_FALSE(framing.Consume(reinterpret_cast<const uint8_t*>(bad.data()), bad.size()));
  EXPECT_FALSE(framing.Consume(reinterpret_cast<const uint8_t*>(good.data()), good.size()));
}

// An inner stream that serves scripted bytes, a few at a time.
struct FakeStream {
  // Must stay the first member: Fake casts the library's stream pointer straight back to this
  // object.
  mongoc_stream_t vtable{};
  std::string data;
  size_t at = 0;
  size_t perRead = 5;
  int reads = 0;
  std::string written;
  // Points at a flag in the test, since the object itself is gone by the time the flag is read.
  // The destroy callback writes through it unchecked, so it must be set.
  bool* destroyed = nullptr;
};

FakeStream* Fake(mongoc_stream_t* s) { return reinterpret_cast<FakeStream*>(s); }

mongoc_stream_t* NewFake(std::string data, bool* destroyed) {
  // Value-initialised, so callbacks not assigned below stay null. A test that reaches another
  // stream operation has to add its callback here; mongoc_stream_failed is the exception, as
  // libmongoc falls back to destroy when there is no failed callback.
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
      // The smallest of the buffer's room, the data left and what remains of this call's
      // allowance. The total cannot exceed perRead, so the subtraction does not wrap; once the
      // data runs out the call returns 0, the end of the stream.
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

  // The 4-byte buffer matches neither message boundary nor the fake's 5-byte reads. The 23-byte
  // message ends with a read of 3 bytes, which returns at once because the minimum of 1 is met,
  // instead of waiting for another message.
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
  // Each inner read could now deliver the whole good message, yet the wrapper asks only for what
  // the current message lacks: 4 bytes of length, then 12. The bad length arrives in a read of its
  // own.
  Fake(inner)->perRead = 16;
  mongoc_stream_t* s = NewFramingStream(inner);
  char buf[16];
  ASSERT_EQ(mongoc_stream_read(s, buf, 16, 16, 100), 16);  // the good message
  errno = 0;
  EXPECT_EQ(mongoc_stream_read(s, buf, 4, 4, 100), -1);
  EXPECT_EQ(errno, EPROTO);
  // The count must not move on the next call: the wrapper checks for a broken framing before it
  // touches the inner stream.
  const int readsSoFar = Fake(inner)->reads;
  EXPECT_EQ(mongoc_stream_read(s, buf, 4, 4, 100), -1);
  EXPECT_EQ(Fake(inner)->reads, readsSoFar) << "a broken stream must not read on";
  // Takes the failure path instead of destroy; it too must release both the wrapper and the inner
  // stream.
  mongoc_stream_failed(s);
  EXPECT_TRUE(destroyed);
}

TEST(FramingStreamTest, GivesNoByteOfAMessageWhoseDocumentDoesNotFit) {
  bool destroyed = false;
  const std::string good = OpMsg(0, Body(Doc(17)));
  mongoc_stream_t* inner = NewFake(good + OpMsg(0, Body(DocClaiming(4113, 17))), &destroyed);
  Fake(inner)->perRead = 3;
  mongoc_stream_t* s = NewFramingStream(inner);
  char buf[64];
  // As the library reads: the length, then the rest of the message.
  ASSERT_EQ(mongoc_stream_read(s, buf, 4, 4, 100), 4);
  // The first 4-byte read already made the wrapper fetch and check all 38 bytes, so this one is
  // served from what it holds.
  ASSERT_EQ(mongoc_stream_read(s, buf + 4, good.size() - 4, good.size() - 4, 100),
            static_cast<ssize_t>(good.size() - 4));
  EXPECT_EQ(std::string(buf, good.size()), good);
  errno = 0;
  // The outer length, 38, is in range; the fault is the 4113 claimed by the document inside. The
  // wrapper therefore has to read the whole message before it answers this 4-byte read, and then
  // fails it.
  EXPECT_EQ(mongoc_stream_read(s, buf, 4, 4, 100), -1) << "the length of a refused message was handed on";
  EXPECT_EQ(errno, EPROTO);
  mongoc_stream_destroy(s);
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace zelvora::collectors::mongodb
