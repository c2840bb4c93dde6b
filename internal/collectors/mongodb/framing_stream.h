// A guard in front of every connection the MongoDB client library opens. The
// library trusts the length field that starts each server message: its
// deployment monitor sizes a buffer from it before reading, and a length of
// 2 GiB or more (or a negative one) fails a precondition there and aborts the
// process. Below that it reads whatever a server announces, up to the
// message size the server itself claims in its hello reply, and copies a
// reply several times over on its way (a hello of 40 MiB took the agent to
// 340 MB); a compressed message makes it allocate the uncompressed size the
// message states and inflate into it. The guard follows the framing of what
// the server sends and fails the read that brings a length, or a stated
// uncompressed size, beyond what the agent accepts, which the library handles
// like any broken connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct _mongoc_stream_t;

namespace zelvora::collectors::mongodb {

class Trail;

// Follows a byte stream of wire messages, each starting with its total length
// as a little-endian int32 that counts those four bytes too, then the request
// and response ids and the opcode. A compressed message (OP_COMPRESSED)
// follows that with the original opcode and the uncompressed size.
class ReplyFraming {
 public:
  static constexpr int64_t kMinLength = 16;  // the message header alone
  // The largest message accepted, whatever the server claims it may send:
  // hello, serverStatus and dbStats replies take tens of kilobytes. The
  // library holds about ten copies of a hello reply at once (a hello of
  // nearly 4 MiB took the agent to 57 MB), so this stays well below that.
  static constexpr int64_t kMaxLength = 2 << 20;
  static constexpr int32_t kCompressedOpcode = 2012;

  // Takes the next `n` bytes of the stream. False once a length field or an
  // uncompressed size is out of range, and from then on.
  bool Consume(const uint8_t* data, size_t n);
  [[nodiscard]] bool Broken() const { return broken_; }
  // What was out of range, once Broken: "a message of 268435456 bytes
  // announced, more than the 2097152 accepted".
  [[nodiscard]] std::string Why() const;

 private:
  // Checks what the head of the current message says, once `headHave_`
  // bytes of it are in.
  bool CheckHead();

  static constexpr size_t kHead = 24;  // header, original opcode, uncompressed size
  uint8_t head_[kHead]{};
  size_t headHave_ = 0;    // bytes of the current message's head seen so far
  size_t headWant_ = 4;    // bytes of it to see before skipping the rest
  int64_t length_ = 0;     // the current message's length, once known
  int64_t bodyLeft_ = 0;   // bytes of the current message still to skip
  bool broken_ = false;
  bool brokenBySize_ = false;  // by the uncompressed size rather than the length
  int64_t refused_ = 0;        // the value that broke it
};

// Wraps `inner`, taking it over: reads pass through `ReplyFraming` and fail
// (-1, errno EPROTO) from the first out-of-range length on; everything else
// goes straight to `inner`. Destroying the wrapper destroys `inner`. When a
// read first fails so, `trail` (if given, and alive as long as the stream)
// hears why, on the reading thread, before the library does.
[[nodiscard]] struct _mongoc_stream_t* NewFramingStream(struct _mongoc_stream_t* inner, Trail* trail = nullptr);

}  // namespace zelvora::collectors::mongodb
