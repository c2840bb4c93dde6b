// Reading what an operator pipes into a command: a whole small file (the
// check command's environment file) or one line (the db command's URL).
// Blocks until the text is complete; the caller chose to wait for it.
#pragma once

#include <cstddef>
#include <string>

#include <tl/expected.hpp>

namespace zelvora::input {

enum class Until {
  kEnd,      // everything up to end of input
  kNewline,  // up to the first newline (not kept) or end of input; nothing after it is consumed
};

struct ReadFailure {
  enum class Kind {
    kSystem,   // read(2) failed with `err`
    kTooLong,  // more than the limit arrived (the text is refused, not cut)
  };
  Kind kind;
  int err = 0;
};

// Reads descriptor `fd` (standard input in the commands) until `until`,
// refusing more than `limit` bytes. Interrupted reads are retried. Each
// command words a failure its own way.
[[nodiscard]] tl::expected<std::string, ReadFailure> ReadInput(int fd, size_t limit, Until until);

}  // namespace zelvora::input
