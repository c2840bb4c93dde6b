// The Redis protocol reply parser. The input is a stream of replies as a
// server would send it. Parsed whole, reply after reply, it gives the
// reference; fed again in small chunks as a reader receives it, it must give
// the same replies and end the same way, never complete before the size it
// asked for, and always ask for more than it has. The input, split on NUL
// bytes, also goes through AppendCommand and must parse back as the same
// arguments.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "internal/collectors/redis/resp/reply.h"

namespace {

using zelvora::fuzz::Check;
namespace resp = zelvora::resp;

// Enough for any stream the fuzzer makes while keeping one run cheap.
constexpr size_t kMaxReplies = 64;
constexpr size_t kMaxArgs = 16;

bool Same(const resp::Reply& a, const resp::Reply& b) {
  if (a.type != b.type || a.str != b.str || a.format != b.format || a.integer != b.integer) return false;
  if (std::bit_cast<uint64_t>(a.number) != std::bit_cast<uint64_t>(b.number)) return false;
  if (a.elems.size() != b.elems.size()) return false;
  for (size_t i = 0; i < a.elems.size(); i++) {
    if (!Same(a.elems[i], b.elems[i])) return false;
  }
  return true;
}

struct Outcome {
  std::vector<resp::Reply> replies;
  resp::ParseStatus end = resp::ParseStatus::kIncomplete;
};

Outcome ParseWhole(std::string_view in) {
  Outcome o;
  size_t off = 0;
  while (o.replies.size() < kMaxReplies) {
    resp::Reply r;
    resp::ParseResult p = resp::Parse(in.substr(off), r);
    if (p.status != resp::ParseStatus::kComplete) {
      o.end = p.status;
      if (p.status == resp::ParseStatus::kIncomplete) Check(p.want > in.size() - off, "incomplete asks for more");
      if (p.status == resp::ParseStatus::kMalformed) Check(!p.error.empty(), "malformed says why");
      return o;
    }
    Check(p.used > 0 && p.used <= in.size() - off, "a complete reply takes some of the input");
    o.replies.push_back(std::move(r));
    off += p.used;
  }
  o.end = resp::ParseStatus::kComplete;  // stopped early by the cap
  return o;
}

// Feeds `in` as a reader would: a chunk at a time (sizes from a small
// generator seeded by the input), parsing after each chunk and dropping
// each reply's bytes once it is complete.
Outcome ParseInChunks(std::string_view in) {
  Outcome o;
  uint32_t rng = static_cast<uint32_t>(in.size()) * 2654435761u + 1;
  auto nextChunk = [&] {
    rng = rng * 1103515245u + 12345u;
    uint32_t r = rng >> 16;
    return r % 8 == 0 ? 1 + r % 300 : 1 + r % 5;
  };
  std::string buf;
  size_t fed = 0;
  size_t want = 0;  // the size the last incomplete parse asked for
  while (o.replies.size() < kMaxReplies) {
    if (fed < in.size()) {
      size_t n = std::min<size_t>(nextChunk(), in.size() - fed);
      buf.append(in.substr(fed, n));
      fed += n;
    }
    for (;;) {
      resp::Reply r;
      resp::ParseResult p = resp::Parse(buf, r);
      if (p.status == resp::ParseStatus::kMalformed) {
        o.end = p.status;
        return o;
      }
      if (p.status == resp::ParseStatus::kIncomplete) {
        Check(p.want > buf.size(), "incomplete asks for more than it has");
        want = p.want;
        if (fed == in.size()) {
          o.end = p.status;
          return o;
        }
        break;
      }
      Check(buf.size() >= want, "no reply completes before the size asked for");
      Check(p.used > 0 && p.used <= buf.size(), "a complete reply takes some of the input");
      want = 0;
      o.replies.push_back(std::move(r));
      buf.erase(0, p.used);
      if (o.replies.size() == kMaxReplies) break;
    }
  }
  o.end = resp::ParseStatus::kComplete;
  return o;
}

void CheckCommand(std::string_view in) {
  std::vector<std::string_view> args;
  while (args.size() < kMaxArgs) {
    size_t nul = in.find('\0');
    args.push_back(in.substr(0, nul));
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }
  std::string wire;
  resp::AppendCommand(wire, args);
  resp::Reply r;
  resp::ParseResult p = resp::Parse(wire, r);
  Check(p.status == resp::ParseStatus::kComplete && p.used == wire.size(), "a command parses whole");
  Check(r.type == resp::Type::kArray && r.elems.size() == args.size(), "a command is an array of its arguments");
  for (size_t i = 0; i < args.size(); i++) {
    Check(r.elems[i].type == resp::Type::kBulkString && r.elems[i].str == args[i], "each argument as a bulk string");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = zelvora::fuzz::AsText(data, size);
  Outcome whole = ParseWhole(in);
  Outcome chunked = ParseInChunks(in);
  Check(whole.replies.size() == chunked.replies.size(), "chunked feeding gives as many replies");
  for (size_t i = 0; i < whole.replies.size(); i++) {
    Check(Same(whole.replies[i], chunked.replies[i]), "chunked feeding gives the same replies");
  }
  Check(whole.end == chunked.end, "chunked feeding ends the same way");
  CheckCommand(in);
  return 0;
}
