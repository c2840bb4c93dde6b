#include "internal/collectors/mongodb/wire_layout.h"

#include <fmt/format.h>

#include <cstring>

namespace zelvora::collectors::mongodb {

namespace {

constexpr size_t kHeader = 16;
constexpr size_t kReplyHeader = 20;  // flags, cursor id, starting from, number returned
constexpr int64_t kEmptyDocument = 5;  // its length field and the closing zero
constexpr uint32_t kChecksumPresent = 1;
// The library scatters an OP_MSG into a fixed array of two sections and
// writes on past it for a third.
constexpr int kMaxSections = 2;

int32_t ReadInt32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// Where a run of documents has to end, and how to say it was overrun.
struct Bound {
  size_t end;
  std::string past;  // "of a 38-byte message, past its end"
};

Bound MessageBound(size_t end, size_t length) {
  if (end == length) return {end, fmt::format("of a {}-byte message, past its end", length)};
  return {end, fmt::format("of a {}-byte message, into its checksum", length)};
}

// Checks the document at `*at`, then moves `*at` past it.
std::string DocumentFault(const uint8_t* m, size_t* at, const Bound& bound) {
  if (bound.end - *at < 4) return fmt::format("a document at byte {} {}", *at, bound.past);
  const int64_t length = ReadInt32(m + *at);
  if (length < kEmptyDocument) {
    return fmt::format("a document of {} bytes announced at byte {}, less than the {} of an empty one", length, *at,
                       kEmptyDocument);
  }
  if (static_cast<uint64_t>(length) > bound.end - *at) {
    return fmt::format("a document of {} bytes announced at byte {} {}", length, *at, bound.past);
  }
  *at += static_cast<size_t>(length);
  return {};
}

// A kind 1 section at `*at` (past its kind byte): its size, a name ending in
// a zero byte, then documents that fill the rest of it exactly.
std::string SequenceFault(const uint8_t* m, size_t* at, const Bound& bound) {
  const size_t start = *at;
  if (bound.end - start < 4) return fmt::format("a section at byte {} {}", start, bound.past);
  const int64_t size = ReadInt32(m + start);
  if (size < 5) return fmt::format("a section of {} bytes announced at byte {}, too short for its name", size, start);
  if (static_cast<uint64_t>(size) > bound.end - start) {
    return fmt::format("a section of {} bytes announced at byte {} {}", size, start, bound.past);
  }
  const size_t end = start + static_cast<size_t>(size);
  const void* nameEnd = std::memchr(m + start + 4, 0, end - start - 4);
  if (nameEnd == nullptr) return fmt::format("a section at byte {} whose name runs past its end", start);
  size_t p = static_cast<size_t>(static_cast<const uint8_t*>(nameEnd) - m) + 1;
  const Bound inSection{end, fmt::format("past the end of its section at byte {}", end)};
  while (p < end) {
    if (auto why = DocumentFault(m, &p, inSection); !why.empty()) return why;
  }
  *at = end;
  return {};
}

// Flag bits, then sections up to the checksum if there is one: first the
// reply's document (kind 0), then at most one document sequence (kind 1).
std::string MsgFault(const uint8_t* m, size_t length) {
  if (length < kHeader + 4) return fmt::format("an OP_MSG of {} bytes, too short for its flag bits", length);
  const auto flags = static_cast<uint32_t>(ReadInt32(m + kHeader));
  size_t end = length;
  if ((flags & kChecksumPresent) != 0) {
    if (length < kHeader + 8) return fmt::format("an OP_MSG of {} bytes, too short for its checksum", length);
    end -= 4;
  }
  const Bound bound = MessageBound(end, length);
  size_t at = kHeader + 4;
  if (at == end) return fmt::format("an OP_MSG of {} bytes with no sections", length);
  for (int sections = 0; at < end; sections++) {
    if (sections == kMaxSections) {
      return fmt::format("a section at byte {}, more than the {} a reply may hold", at, kMaxSections);
    }
    const uint8_t kind = m[at];
    const size_t sectionAt = at++;
    if (sections == 0 && kind != 0) {
      return fmt::format("a section of kind {} at byte {} where the reply's document belongs", kind, sectionAt);
    }
    std::string why;
    if (kind == 0 && sections == 0) {
      why = DocumentFault(m, &at, bound);
    } else if (kind == 1) {
      why = SequenceFault(m, &at, bound);
    } else {
      why = fmt::format("a section of kind {} at byte {} after the reply's document", kind, sectionAt);
    }
    if (!why.empty()) return why;
  }
  return {};
}

// The reply header, then as many documents as it says, filling the rest.
std::string ReplyFault(const uint8_t* m, size_t length) {
  if (length < kHeader + kReplyHeader) {
    return fmt::format("an OP_REPLY of {} bytes, too short for its {}-byte reply header", length, kReplyHeader);
  }
  const int32_t count = ReadInt32(m + kHeader + 16);
  if (count < 0) return fmt::format("an OP_REPLY announcing {} documents", count);
  const Bound bound = MessageBound(length, length);
  size_t at = kHeader + kReplyHeader;
  for (int32_t i = 0; i < count; i++) {
    if (at == length) return fmt::format("an OP_REPLY announcing {} documents, holding {}", count, i);
    if (auto why = DocumentFault(m, &at, bound); !why.empty()) return why;
  }
  if (at != length) {
    return fmt::format("{} bytes after the last of an OP_REPLY's {} documents", length - at, count);
  }
  return {};
}

}  // namespace

std::string LayoutFault(const uint8_t* message, size_t length) {
  switch (ReadInt32(message + 12)) {
    case kMsgOpcode:
      return MsgFault(message, length);
    case kReplyOpcode:
      return ReplyFault(message, length);
    default:
      return {};
  }
}

}  // namespace zelvora::collectors::mongodb
