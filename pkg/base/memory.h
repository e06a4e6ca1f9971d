// Handing memory the allocator holds free back to the system.
#pragma once

namespace base {

// Returns to the system the pages of every allocator arena that hold no live
// allocation. Freed memory otherwise stays resident wherever a live block
// sits above it, so a daemon that once built a large transient result would
// keep that size for good. Costs a walk over the free blocks; call it after
// large transient work, not on every call. A no-op where the C library has
// no such call, and under a sanitizer whose allocator replaces the C library's.
void ReturnFreedMemory();

}  // namespace base
