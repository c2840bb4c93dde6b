// Replies of the Redis serialization protocol, versions 2 and 3, and the
// encoding of commands. The parser works on whatever bytes have arrived so
// far: it either returns one whole reply, says how many bytes it needs at
// least before another try can succeed, or rejects the input. It never sizes
// an allocation by a length the peer announced: strings are copied only once
// all their bytes are present, and aggregates grow one parsed element at a
// time. Each parsed element costs far more memory than its three bytes on
// the wire, so a reply's elements are also counted against a budget, and an
// aggregate whose count would overrun it is refused at its header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvora::resp {

enum class Type : uint8_t {
  kSimpleString,
  kError,  // simple or blob error
  kInteger,
  kBulkString,
  kNull,  // RESP3 null, and RESP2's null bulk string and null array
  kArray,
  kMap,
  kSet,
  kBoolean,
  kDouble,
  kBigNumber,
  kVerbatim,
  kPush,  // out-of-band data; readers of command replies skip it
};

struct Reply {
  Type type = Type::kNull;
  // Simple and bulk strings, error texts, verbatim text without its format
  // prefix, big numbers' digits, doubles as sent.
  std::string str;
  // Verbatim strings: the three-letter format ("txt", "mkd").
  std::string format;
  int64_t integer = 0;  // integers; booleans as 0 or 1
  double number = 0;    // doubles
  // Arrays, sets and pushes; maps as key, value, key, value.
  std::vector<Reply> elems;
};

enum class ParseStatus { kComplete, kIncomplete, kMalformed };

struct ParseResult {
  ParseStatus status = ParseStatus::kIncomplete;
  // kComplete: the bytes the reply took.
  size_t used = 0;
  // kIncomplete: the input must hold at least this many bytes before another
  // try can complete.
  size_t want = 0;
  // kMalformed: what is wrong.
  std::string error;
};

// Longest line (type byte and CR LF excluded) of a simple string, an error,
// a number or a length header.
inline constexpr size_t kMaxLine = 64 * 1024;
// Longest bulk, blob error or verbatim string accepted.
inline constexpr int64_t kMaxBulk = 512LL * 1024 * 1024;
// Aggregates nested deeper than this are rejected instead of recursed into.
inline constexpr int kMaxDepth = 64;
// Elements one reply may hold, at every depth and attributes included. A
// greeting's map with its module list takes a few dozen and every other
// reply the agent asks for is one string; each element costs 112 bytes
// parsed, so the budget keeps a reply's tree under 2 MB.
inline constexpr int64_t kMaxElements = 16 * 1024;

// What the caller knows the reply must be.
enum class Expect {
  kAny,
  // A string (simple, bulk or verbatim) or an error: anything else is
  // refused at its type byte, so an aggregate is never walked. Attributes
  // ahead of it and pushes (which readers skip) are still taken.
  kText,
};

// Parses the reply at the start of `in` into `out`. Attributes ahead of a
// reply are read and dropped; a push comes back as Type::kPush. Streamed
// (chunked) RESP3 replies are rejected as malformed.
ParseResult Parse(std::string_view in, Reply& out, Expect expect = Expect::kAny);

// Appends `args` as one command: an array of bulk strings.
void AppendCommand(std::string& out, std::span<const std::string_view> args);

}  // namespace zelvora::resp
