// A guard in front of every connection the MongoDB client library opens. The
// library trusts the length field that starts each server message: its
// deployment monitor sizes a buffer from it before reading, and a length of
// 2 GiB or more (or a negative one) fails a precondition there and aborts the
// process. The guard follows the framing of what the server sends and fails
// the read that brings a length no server can mean, which the library handles
// like any broken connection.
#pragma once

#include <cstddef>
#include <cstdint>

struct _mongoc_stream_t;

namespace zelvora::collectors::mongodb {

// Follows a byte stream of wire messages, each starting with its total length
// as a little-endian int32 that counts those four bytes too.
class ReplyFraming {
 public:
  static constexpr int64_t kMinLength = 16;          // the message header alone
  static constexpr int64_t kMaxLength = 48'000'000;  // the largest message a server may send

  // Takes the next `n` bytes of the stream. False once a length field is out
  // of range, and from then on.
  bool Consume(const uint8_t* data, size_t n);
  [[nodiscard]] bool Broken() const { return broken_; }

 private:
  uint8_t header_[4]{};
  size_t headerHave_ = 0;  // bytes of the current length field seen so far
  int64_t bodyLeft_ = 0;   // bytes of the current message still to come
  bool broken_ = false;
};

// Wraps `inner`, taking it over: reads pass through `ReplyFraming` and fail
// (-1, errno EPROTO) from the first out-of-range length on; everything else
// goes straight to `inner`. Destroying the wrapper destroys `inner`.
[[nodiscard]] struct _mongoc_stream_t* NewFramingStream(struct _mongoc_stream_t* inner);

}  // namespace zelvora::collectors::mongodb
