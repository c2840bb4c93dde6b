// Test-only: the status tests' binary replaces operator new with one that
// counts, per thread, so a test can show a path allocates nothing.
#pragma once

#include <cstddef>

namespace zelvora::status {

// Allocations through operator new made by this thread so far.
[[nodiscard]] size_t AllocationsOnThisThread();

// False where operator new cannot be replaced (the thread sanitizer's
// runtime defines its own): the count then stays 0.
[[nodiscard]] bool AllocationsCounted();

}  // namespace zelvora::status
