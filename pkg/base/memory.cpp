#include "pkg/base/memory.h"

#include <cstdlib>  // brings in the C library's identification (__GLIBC__)

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace base {

void ReturnFreedMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

}  // namespace base
