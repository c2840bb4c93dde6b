/*
 * Compares the version libmongoc reports at run time with the one fixed at build time, and fails
 * with a text naming both unless the series matches and the micro number is no lower.
 */
#include "internal/collectors/mongodb/library_version.h"

#include <mongoc/mongoc.h>

namespace zelvora::collectors::mongodb {

LibraryVersion LoadedLibraryVersion() {
  return {mongoc_get_major_version(), mongoc_get_minor_version(), mongoc_get_micro_version()};
}

// Set by the build, which also pins the package's dependency to this series.
LibraryVersion FirstTestedLibraryVersion() {
  return {ZELVORA_MONGOC_FIRST_MAJOR, ZELVORA_MONGOC_FIRST_MINOR, ZELVORA_MONGOC_FIRST_MICRO};
}

Status CheckLibraryVersion(LibraryVersion loaded, LibraryVersion first) {
  // With 1.23.1 as `first`, 1.22.9 fails here, so its higher micro number never counts.
  const bool sameSeries = loaded.major == first.major && loaded.minor == first.minor;
  if (sameSeries && loaded.micro >= first.micro) return {};
  return Errf("unsupported client library libmongoc {}.{}.{} (this agent needs {}.{}.{} or a later {}.{} release)",
              loaded.major, loaded.minor, loaded.micro, first.major, first.minor, first.micro, first.major,
              first.minor);
}

}  // namespace zelvora::collectors::mongodb
