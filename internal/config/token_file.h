// Reading the API token from a file instead of the environment, where every
// process of the same user may read it (/proc/PID/environ) and the service
// manager shows it: a file the operator names, or the credential the service
// manager hands the unit ($CREDENTIALS_DIRECTORY/api_token).
#pragma once

#include <cstddef>
#include <string>

#include "internal/platform/result/result.h"

namespace zelvora::config {

// A token is a line of text; anything near this size is not one.
inline constexpr size_t kMaxTokenFileBytes = 64 * 1024;

struct TokenFileRules {
  // Refuse a file group or others may read or write. Off for the service
  // manager's credential, whose mode the manager sets.
  bool ownerOnly = true;
  // Nothing at the path means "no token here" (an empty result) rather than
  // an error: a credentials directory without the token.
  bool missingIsUnset = false;
};

// The token in the file at `path`: its one line, with one trailing "\n" or
// "\r\n" removed. The file is read as fs::ReadRegularFile reads (never
// waiting on a FIFO, only a regular file, at most kMaxTokenFileBytes), and
// refused when empty, holding a line break or a NUL inside the token (either
// would split the Authorization header), or, with ownerOnly, open to group
// or others. Errors read "<op> <path>: <reason>" and never quote the file's
// content.
[[nodiscard]] Result<std::string> ReadTokenFile(const std::string& path, TokenFileRules rules);

}  // namespace zelvora::config
