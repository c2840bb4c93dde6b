// Which libmongoc releases the MongoDB collector runs on. It installs its own
// connection opener through two functions libmongoc exports but declares only
// in its private headers; their form may change in any minor release, and the
// compiler cannot check a declaration of ours against the loaded library. So
// the collector holds to the release series it was built and tested with,
// checked at run time against the library actually loaded, before any monitor
// is built.
#pragma once

#include "internal/platform/result/result.h"

namespace zelvora::collectors::mongodb {

struct LibraryVersion {
  int major = 0;
  int minor = 0;
  int micro = 0;
};

// The loaded library's own report of its version (not the headers').
[[nodiscard]] LibraryVersion LoadedLibraryVersion();

// The first release this build was tested with; later micro releases of the
// same major.minor series are accepted too.
[[nodiscard]] LibraryVersion FirstTestedLibraryVersion();

// Fails unless `loaded` is `first` or a later release of the same
// major.minor series, with the text
//   unsupported client library libmongoc 1.24.0 (this agent needs 1.23.1 or a later 1.23 release)
// which the monitor list's log line follows with nothing else.
[[nodiscard]] Status CheckLibraryVersion(LibraryVersion loaded, LibraryVersion first);

}  // namespace zelvora::collectors::mongodb
