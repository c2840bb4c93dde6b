#include "internal/collectors/mongodb/framing_stream.h"

#include <fmt/format.h>
#include <mongoc/mongoc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <cerrno>
#include <type_traits>
#include <vector>

#include "internal/collectors/mongodb/members.h"
#include "internal/collectors/mongodb/trail.h"
#include "internal/collectors/mongodb/wire_layout.h"

namespace zelvora::collectors::mongodb {

namespace {

// Assembled unsigned, so the host's byte order does not matter; ff ff ff ff gives -1.
int32_t ReadInt32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

std::string ReplyFraming::CheckLength() {
  length_ = ReadInt32(message_.data());
  if (length_ < kMinLength) {
    return fmt::format("a message of {} bytes announced, less than its {}-byte header", length_, kMinLength);
  }
  if (length_ > kMaxLength) {
    return fmt::format("a message of {} bytes announced, more than the {} accepted", length_, kMaxLength);
  }
  return {};
}

std::string ReplyFraming::CheckCompressedSize() const {
  if (ReadInt32(message_.data() + 12) != kCompressedOpcode) return {};
  // The library allocates this much, plus a header, and inflates into it;
  // what it inflates is not checked here.
  const int32_t uncompressed = ReadInt32(message_.data() + 20);
  if (uncompressed < 0 || uncompressed > kMaxLength - kMinLength) {
    return fmt::format("a compressed message of {} bytes uncompressed announced, more than the {} accepted",
                       uncompressed, kMaxLength - kMinLength);
  }
  return {};
}

size_t ReplyFraming::Missing() const {
  if (message_.size() < 4) return 4 - message_.size();
  return static_cast<size_t>(length_) - message_.size();
}

void ReplyFraming::MakeReady() {
  if (Ready() == 0) {
    ready_.swap(message_);
    readyAt_ = 0;
  } else {
    ready_.insert(ready_.end(), message_.begin(), message_.end());
  }
  message_.clear();
}

bool ReplyFraming::Consume(const uint8_t* data, size_t n) {
  while (n > 0 && !broken_) {
    size_t step = std::min(n, Missing());
    const size_t have = message_.size();
    // Stop at a compressed head, so a size out of range is refused before
    // the rest of its message comes.
    if (have >= 4 && have < kCompressedHead && length_ > static_cast<int64_t>(kCompressedHead)) {
      step = std::min(step, kCompressedHead - have);
    }
    message_.insert(message_.end(), data, data + step);
    data += step;
    n -= step;
    std::string why;
    if (message_.size() == 4) {
      why = CheckLength();
    } else if (message_.size() == kCompressedHead && length_ >= static_cast<int64_t>(kCompressedHead)) {
      why = CheckCompressedSize();
    }
    if (why.empty() && message_.size() >= 4 && Missing() == 0) {
      why = LayoutFault(message_.data(), message_.size());
      if (why.empty() && cap_ != nullptr) why = cap_->Admit(ListedMembers(message_.data(), message_.size()));
      if (why.empty()) MakeReady();
    }
    if (!why.empty()) {
      broken_ = true;
      why_ = std::move(why);
    }
  }
  return !broken_;
}

size_t ReplyFraming::Take(uint8_t* out, size_t n) {
  const size_t take = std::min(n, Ready());
  std::memcpy(out, ready_.data() + readyAt_, take);
  readyAt_ += take;
  if (Ready() == 0) {
    // A large reply's buffer is not kept for the life of the connection.
    constexpr size_t kKeep = 64 << 10;
    if (ready_.capacity() > kKeep) {
      std::vector<uint8_t>().swap(ready_);
    } else {
      ready_.clear();
    }
    readyAt_ = 0;
  }
  return take;
}

namespace {

// Not one of the library's own stream kinds; nothing in it looks inside.
constexpr int kFramingStreamType = 0x7a6c;

struct FramingStream {
  mongoc_stream_t vtable;  // first, so the library's pointer is this object's
  mongoc_stream_t* inner;
  ReplyFraming framing;
  Trail* trail;  // may be null
  std::array<uint8_t, 16 << 10> scratch;  // what `inner` gives, on its way into `framing`
};

// `Self` casts the library's pointer back to the wrapper, which holds only while the vtable is the
// first member of a standard-layout type.
static_assert(std::is_standard_layout_v<FramingStream>);

FramingStream* Self(mongoc_stream_t* s) { return reinterpret_cast<FramingStream*>(s); }

void DestroyStream(mongoc_stream_t* s) {
  mongoc_stream_destroy(Self(s)->inner);
  delete Self(s);
}

void FailedStream(mongoc_stream_t* s) {
  // This releases `inner` as well, so only the wrapper is left to delete.
  mongoc_stream_failed(Self(s)->inner);
  delete Self(s);
}

int CloseStream(mongoc_stream_t* s) { return mongoc_stream_close(Self(s)->inner); }

int FlushStream(mongoc_stream_t* s) { return mongoc_stream_flush(Self(s)->inner); }

ssize_t WritevStream(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, int32_t timeoutMs) {
  return mongoc_stream_writev(Self(s)->inner, iov, iovcnt, timeoutMs);
}

// Reads from `inner` until a whole message is checked and ready, within
// `timeoutMs` of `start` (negative: no limit). -1 or 0 as `inner` says when
// it fails or ends first, -1 with EPROTO when the message is refused.
ssize_t FillReady(FramingStream* f, int32_t timeoutMs, std::chrono::steady_clock::time_point start) {
  while (f->framing.Ready() == 0) {
    int32_t left = timeoutMs;
    if (timeoutMs > 0) {
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      left = static_cast<int32_t>(std::max<int64_t>(0, timeoutMs - spent.count()));
    }
    const size_t want = std::min<size_t>(f->framing.Missing(), f->scratch.size());
    const ssize_t got = mongoc_stream_read(f->inner, f->scratch.data(), want, 1, left);
    if (got <= 0) return got;
    if (!f->framing.Consume(f->scratch.data(), static_cast<size_t>(got))) {
      if (f->trail != nullptr) f->trail->AnswerUnreadable(f->framing.Why());
      errno = EPROTO;
      return -1;
    }
  }
  return 1;
}

ssize_t ReadvStream(mongoc_stream_t* s, mongoc_iovec_t* iov, size_t iovcnt, size_t minBytes, int32_t timeoutMs) {
  FramingStream* f = Self(s);
  if (f->framing.Broken()) {
    errno = EPROTO;
    return -1;
  }
  const auto start = std::chrono::steady_clock::now();
  size_t total = 0;
  for (size_t i = 0; i < iovcnt; i++) {
    auto* out = static_cast<uint8_t*>(iov[i].iov_base);
    size_t room = iov[i].iov_len;
    while (room > 0) {
      if (f->framing.Ready() == 0) {
        // Enough for the caller already: the next message may not be due.
        if (total > 0 && total >= minBytes) return static_cast<ssize_t>(total);
        const ssize_t r = FillReady(f, timeoutMs, start);
        if (r <= 0) return r;
      }
      const size_t n = f->framing.Take(out, room);
      out += n;
      room -= n;
      total += n;
    }
  }
  return static_cast<ssize_t>(total);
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

mongoc_stream_t* NewFramingStream(mongoc_stream_t* inner, Trail* trail, MemberCap* members) {
  auto* f = new FramingStream{};
  f->inner = inner;
  f->trail = trail;
  f->framing.LimitMembers(members);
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
