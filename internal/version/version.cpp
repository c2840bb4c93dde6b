/*
 * Supplies the build's version and the user agent made from it.
 */
#include "internal/version/version.h"

namespace zelvora::version {

std::string_view Version() { return ZELVORA_VERSION; }

std::string UserAgent() { return "zelvora/" + std::string(Version()); }

}  // namespace zelvora::version
