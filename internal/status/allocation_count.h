// Test-only: the status tests' binary replaces operator new with one that
// counts, per thread, so a test can show a path allocates nothing.
#pragma once

#include <cstddef>

namespace zelvora::status {

// Allocations through operator new made by this thread so far.
[[nodiscard]] size_t AllocationsOnThisThread();

}  // namespace zelvora::status
