// A translation unit of its own, so the compiler never sees these bodies
// inlined next to the code that pairs them.
#include "internal/status/allocation_count.h"

#include <cstdlib>
#include <new>

namespace {
thread_local size_t allocations = 0;
}  // namespace

#ifndef ZELVORA_NO_NEW_REPLACEMENT
void* operator new(size_t size) {
  allocations++;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

namespace zelvora::status {

size_t AllocationsOnThisThread() { return allocations; }

bool AllocationsCounted() {
#ifdef ZELVORA_NO_NEW_REPLACEMENT
  return false;
#else
  return true;
#endif
}

}  // namespace zelvora::status
