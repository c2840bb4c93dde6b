// The files a MongoDB connection string names for TLS (a CA bundle, a client
// certificate and key), checked before the client library opens them. The
// library opens them with a plain blocking open() each time it starts a TLS
// connection, on its monitoring threads as much as on the caller's: a FIFO
// there holds that thread for good, and a device such as /dev/zero makes it
// read without end. So they are checked when the monitor is built and again
// before every TLS connection, in case the file changed since.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/result/result.h"

namespace zelvora::collectors::mongodb {

// The largest such file accepted: the system's whole CA bundle is about
// 220 kB, a client certificate with its key a few kB.
inline constexpr size_t kMaxTLSFileBytes = 1 << 20;

// The canonical spelling of `key` (lower case, as the string's option keys
// are matched) when it names a file the library reads for TLS, else empty.
// The deprecated ssl* spellings the library still takes count too.
[[nodiscard]] std::string_view TLSFileOption(std::string_view lowerKey);

// Succeeds when `path` is a regular file of at most kMaxTLSFileBytes that
// can be read now. Nothing there keeps the text the agent always gave,
// "cannot read tlsCAFile \"/x\": No such file or directory"; anything else
// names the option and the reason alone: "tlsCAFile: not a regular file".
// Never waits: safe on any thread, a FIFO included.
[[nodiscard]] Status CheckTLSFile(std::string_view option, const std::string& path);

}  // namespace zelvora::collectors::mongodb
