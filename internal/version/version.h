// Which zelvora this is: the release version the build was made from, and the
// build's own identity, so a fleet can tell its agents apart.
#pragma once

#include <string>
#include <string_view>

namespace zelvora::version {

// The release version, as in "0.1.0".
[[nodiscard]] std::string_view Version();

// "zelvora/<version>": what every delivery names itself as.
[[nodiscard]] std::string UserAgent();

}  // namespace zelvora::version
