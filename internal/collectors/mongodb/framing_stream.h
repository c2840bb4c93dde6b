// A guard in front of every connection the MongoDB client library opens. The
// library trusts the length field that starts each server message: its
// deployment monitor sizes a buffer from it before reading, and a length of
// 2 GiB or more (or a negative one) fails a precondition there and aborts the
// process. Below that it reads whatever a server announces, up to the
// message size the server itself claims in its hello reply, and copies a
// reply several times over on its way (a hello of 40 MiB took the agent to
// 340 MB); a compressed message makes it allocate the uncompressed size the
// message states and inflate into it. It also trusts the lengths inside a
// message (see wire_layout.h). The guard follows the framing of what the
// server sends, holds each message until it is whole and its lengths are
// checked, and fails the read that brings a length, a stated uncompressed
// size or a layout beyond what the agent accepts, which the library handles
// like any broken connection. No byte of a refused message reaches it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct _mongoc_stream_t;

namespace zelvora::collectors::mongodb {

class MemberCap;
class Trail;

// Follows a byte stream of wire messages, each starting with its total length
// as a little-endian int32 that counts those four bytes too, then the request
// and response ids and the opcode. A compressed message (OP_COMPRESSED)
// follows that with the original opcode and the uncompressed size. Each
// message is held until it is whole and checked, then made ready to take.
class ReplyFraming {
 public:
  static constexpr int64_t kMinLength = 16;  // the message header alone
  // The largest message accepted, whatever the server claims it may send:
  // hello, serverStatus and dbStats replies take tens of kilobytes. The
  // library holds about ten copies of a hello reply at once (a hello of
  // nearly 4 MiB took the agent to 57 MB), so this stays well below that.
  // It also bounds what the guard holds.
  static constexpr int64_t kMaxLength = 2 << 20;

  // From now on a whole message is also refused when the servers its
  // document lists do not fit beside those `cap` knows (members.h); `cap`
  // must outlive this.
  void LimitMembers(MemberCap* cap) { cap_ = cap; }

  // Takes the next `n` bytes of the stream. False once a length field, an
  // uncompressed size or a message's layout is out of range, and from then on.
  bool Consume(const uint8_t* data, size_t n);
  // Bytes the message under way still lacks before it can be checked.
  [[nodiscard]] size_t Missing() const;
  // Bytes of checked messages not yet taken, and taking them, in order.
  [[nodiscard]] size_t Ready() const { return ready_.size() - readyAt_; }
  size_t Take(uint8_t* out, size_t n);
  [[nodiscard]] bool Broken() const { return broken_; }
  // What was out of range, once Broken: "a message of 268435456 bytes
  // announced, more than the 2097152 accepted".
  [[nodiscard]] const std::string& Why() const { return why_; }

 private:
  // What is wrong with the message under way once `message_` holds this
  // much of it: its length, its compressed head, or all of it.
  std::string CheckLength();
  std::string CheckCompressedSize() const;
  void MakeReady();

  static constexpr size_t kCompressedHead = 24;  // header, original opcode, uncompressed size
  std::vector<uint8_t> message_;  // the message under way
  int64_t length_ = 0;            // its length, once known
  std::vector<uint8_t> ready_;    // checked bytes, from readyAt_ on not yet taken
  size_t readyAt_ = 0;
  bool broken_ = false;
  std::string why_;
  MemberCap* cap_ = nullptr;  // may be null
};

// Wraps `inner`, taking it over: reads pass through `ReplyFraming`, so a read
// returns bytes only of messages already whole and checked (reading on
// within the same timeout to complete one), and fail (-1, errno EPROTO) from
// the first out-of-range length on; everything else goes straight to
// `inner`. A library that polls the socket between the two reads of one
// message would wait for bytes the guard already holds; libmongoc polls only
// before a message's first read. Destroying the wrapper destroys `inner`. When a
// read first fails so, `trail` (if given, and alive as long as the stream)
// hears why, on the reading thread, before the library does. With `members`
// (alive as long as the stream), replies listing servers are held to it.
[[nodiscard]] struct _mongoc_stream_t* NewFramingStream(struct _mongoc_stream_t* inner, Trail* trail = nullptr,
                                                        MemberCap* members = nullptr);

}  // namespace zelvora::collectors::mongodb
