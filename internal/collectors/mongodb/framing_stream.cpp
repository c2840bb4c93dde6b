#include "internal/collectors/mongodb/framing_stream.h"

#include <fmt/format.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <cerrno>
#include <type_traits>
#include <vector>

#include "internal/collectors/mongodb/trail.h"

namespace zelvora::collectors::mongodb {

namespace {

int32_t ReadInt32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

bool ReplyFraming::CheckHead() {
  if (headHave_ == 4) {
    length_ = ReadInt32(head_);
    if (length_ < kMinLength || length_ > kMaxLength) {
      refused_ = length_;
      return false;
    }
    // The rest of the head, as far as this message has one.
    headWant_ = static_cast<size_t>(std::min<int64_t>(length_, kHead));
    return true;
  }
  if (headHave_ < headWant_) return true;
  if (headHave_ == kHead && ReadInt32(head_ + 12) == kCompressedOpcode) {
    // The library allocates this much, plus a header, and inflates into it.
    const int32_t uncompressed = ReadInt32(head_ + 20);
    if (uncompressed < 0 || uncompressed > kMaxLength - kMinLength) {
      refused_ = uncompressed;
      brokenBySize_ = true;
      return false;
    }
  }
  bodyLeft_ = length_ - static_cast<int64_t>(headHave_);
  headHave_ = 0;
  headWant_ = 4;
  return true;
}

bool ReplyFraming::Consume(const uint8_t* data, size_t n) {
  while (n > 0 && !broken_) {
    if (bodyLeft_ > 0) {
      const size_t skip = static_cast<size_t>(std::min<int64_t>(bodyLeft_, static_cast<int64_t>(n)));
      bodyLeft_ -= static_cast<int64_t>(skip);
      data += skip;
      n -= skip;
      continue;
    }
    head_[headHave_++] = *data++;
    n--;
    if (!CheckHead()) broken_ = true;
  }
  return !broken_;
}

std::string ReplyFraming::Why() const {
  if (brokenBySize_) {
    return fmt::format("a compressed message of {} bytes uncompressed announced, more than the {} accepted", refused_,
                       kMaxLength - kMinLength);
  }
  if (refused_ < kMinLength) {
    return fmt::format("a message of {} bytes announced, less than its {}-byte header", refused_, kMinLength);
  }
  return fmt::format("a message of {} bytes announced, more than the {} accepted", refused_, kMaxLength);
}

namespace {

// Not one of the library's own stream kinds; nothing in it looks inside.
constexpr int kFramingStreamType = 0x7a6c;

struct FramingStream {
  mongoc_stream_t vtable;  // first, so the library's pointer is this object's
  mongoc_stream_t* inner;
  ReplyFraming framing;
  Trail* trail;  // may be null
};

static_assert(std::is_standard_layout_v<FramingStream>);

FramingStream* Self(mongoc_stream_t* s) { return reinterpret_cast<FramingStream*>(s); }

void DestroyStream(mongoc_stream_t* s) {
  mongoc_stream_destroy(Self(s)->inner);
  delete Self(s);
}

void FailedStream(mongoc_stream_t* s) {
  mongoc_stream_failed(Self(s)->inner);
  delete Self(s);
}

int CloseStream(mongoc_stream_t* s) { return mongoc_stream_close(Self(s)->inner); }

int FlushStream(mongoc_stream_t* s) { return mongoc_stream_flush(Self(s)->inner); }

ssize_t WritevStream(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeoutMs) {
  return mongoc_stream_writev(Self(s)->inner, iov, iovcnt, timeoutMs);
}

ssize_t ReadvStream(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, size_t minBytes, int32_t timeoutMs) {
  FramingStream* f = Self(s);
  if (f->framing.Broken()) {
    errno = EPROTO;
    return -1;
  }
  const ssize_t got = mongoc_stream_readv(f->inner, iov, iovcnt, minBytes, timeoutMs);
  if (got <= 0) return got;
  auto left = static_cast<size_t>(got);
  for (size_t i = 0; i < iovcnt && left > 0; i++) {
    const size_t n = std::min(left, static_cast<size_t>(iov[i].iov_len));
    if (!f->framing.Consume(static_cast<const uint8_t*>(iov[i].iov_base), n)) {
      if (f->trail != nullptr) f->trail->AnswerUnreadable(f->framing.Why());
      errno = EPROTO;
      return -1;
    }
    left -= n;
  }
  return got;
}

int SetsockoptStream(mongoc_stream_t* s, int level, int name, void* value, mongoc_socklen_t len) {
  return mongoc_stream_setsockopt(Self(s)->inner, level, name, value, len);
}

mongoc_stream_t* BaseStream(mongoc_stream_t* s) { return Self(s)->inner; }

bool CheckClosedStream(mongoc_stream_t* s) { return mongoc_stream_check_closed(Self(s)->inner); }

// The library polls the innermost stream of each chain itself; this covers a
// caller that asks the wrapper directly.
ssize_t PollStreams(mongoc_stream_poll_t* streams, size_t n, int32_t timeoutMs) {
  std::vector<mongoc_stream_poll_t> inner(streams, streams + n);
  for (auto& p : inner) p.stream = Self(p.stream)->inner;
  const ssize_t ready = mongoc_stream_poll(inner.data(), n, timeoutMs);
  for (size_t i = 0; i < n; i++) streams[i].revents = inner[i].revents;
  return ready;
}

bool TimedOutStream(mongoc_stream_t* s) { return mongoc_stream_timed_out(Self(s)->inner); }

bool ShouldRetryStream(mongoc_stream_t* s) { return mongoc_stream_should_retry(Self(s)->inner); }

}  // namespace

mongoc_stream_t* NewFramingStream(mongoc_stream_t* inner, Trail* trail) {
  auto* f = new FramingStream{};
  f->inner = inner;
  f->trail = trail;
  mongoc_stream_t& v = f->vtable;
  v.type = kFramingStreamType;
  v.destroy = DestroyStream;
  v.failed = FailedStream;
  v.close = CloseStream;
  v.flush = FlushStream;
  v.writev = WritevStream;
  v.readv = ReadvStream;
  v.setsockopt = SetsockoptStream;
  v.get_base_stream = BaseStream;
  v.check_closed = CheckClosedStream;
  v.poll = PollStreams;
  v.timed_out = TimedOutStream;
  v.should_retry = ShouldRetryStream;
  return &f->vtable;
}

}  // namespace zelvora::collectors::mongodb
