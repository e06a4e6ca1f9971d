#include "pkg/base/memory.h"

#include <cstdlib>  // brings in the C library's identification (__GLIBC__)

// Under AddressSanitizer or ThreadSanitizer the sanitizer's allocator serves
// every allocation: the C library's arenas hold nothing to hand back, and are
// set up lazily by the first trim, which races with threads ending elsewhere
// (the C library's own assertion, or a crash).
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define STORE_TRIM_MALLOC 1
#include <malloc.h>
#endif

namespace base {

void ReturnFreedMemory() {
#ifdef STORE_TRIM_MALLOC
  ::malloc_trim(0);
#endif
}

}  // namespace base
