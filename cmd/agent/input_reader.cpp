#include "cmd/agent/input_reader.h"

#include <unistd.h>

#include <cerrno>

namespace zelvora::input {

tl::expected<std::string, ReadFailure> ReadInput(int fd, size_t limit, Until until) {
  std::string out;
  char buf[4096];
  // A line is read a byte at a time, so whatever follows it stays unread for
  // the next reader of the descriptor.
  const size_t chunk = until == Until::kNewline ? 1 : sizeof buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(ReadFailure{ReadFailure::Kind::kSystem, errno});
    if (n == 0) return out;
    if (until == Until::kNewline && buf[0] == '\n') return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return tl::unexpected(ReadFailure{ReadFailure::Kind::kTooLong});
  }
}

}  // namespace zelvora::input
