// The bytes one thread allocates, for memory tests that compare a peak with
// the size of an input. A program linked with allocation_count.cpp has its
// operator new and delete replaced: blocks made while a CountedScope is alive
// on their thread are counted (by their usable size) until they are freed, on
// whatever thread. Other allocators of the program (SQLite's) may go through
// CountedAllocate and CountedRelease to be counted alike.
#pragma once

#include <cstddef>

namespace testing_support {

void* CountedAllocate(std::size_t size) noexcept;
void CountedRelease(void* p) noexcept;
// The size asked for the block; 0 for none.
std::size_t CountedSize(void* p) noexcept;

// Counts the allocations of this thread from its construction to its end.
class CountedScope {
 public:
  CountedScope();
  ~CountedScope();
  CountedScope(const CountedScope&) = delete;
  CountedScope& operator=(const CountedScope&) = delete;

  // The most bytes held at once since the construction, beyond those held
  // at the construction.
  std::size_t Peak() const;

 private:
  std::size_t before_;
};

}  // namespace testing_support
