// How many bytes the kernel has received on a socket, for clients that hand
// their socket to a library and can only watch it from outside: the count
// includes bytes still queued for the library to read, so it says what the
// library could have taken at most.
#pragma once

#include <cstdint>
#include <optional>

namespace zelvora::net {

// Bytes received on the TCP socket `fd` since it was opened (TCP_INFO's
// tcpi_bytes_received); nullopt where the kernel keeps no such count, as for
// Unix-domain sockets, or when asking fails.
[[nodiscard]] std::optional<uint64_t> BytesReceived(int fd);

}  // namespace zelvora::net
