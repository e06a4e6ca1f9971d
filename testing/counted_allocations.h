// The memory a piece of code holds at its worst, counted exactly: a program
// linked with this replaces operator new and delete, and counts the blocks
// that threads make while they ask for it. Threads that do not ask (loopback
// servers, the test framework) are not counted, and a counted block freed on
// any thread is taken off again.
#pragma once

#include <cstddef>

namespace testing_support {

// Counts the allocations of the calling thread while it lives.
class CountedAllocations {
 public:
  CountedAllocations();
  ~CountedAllocations();
  CountedAllocations(const CountedAllocations&) = delete;
  CountedAllocations& operator=(const CountedAllocations&) = delete;

  // The most bytes held at once since the start, beyond those held then.
  std::size_t Peak() const;

 private:
  std::size_t before_;
};

// A block through the counter, for libraries that take an allocator of their
// own (SQLite): counted like any other when its thread counts.
void* CountedAllocate(std::size_t size) noexcept;
void CountedRelease(void* block) noexcept;
// The size asked for when `block` was made; 0 for none.
std::size_t CountedSize(void* block) noexcept;

}  // namespace testing_support
