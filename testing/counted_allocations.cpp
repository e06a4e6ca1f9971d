/*
 * Replaces the global operator new and delete with versions that put a small header before each
 * block and keep a running total and a peak. The totals are shared by the whole program, while a
 * flag in each thread decides whether its new blocks count. A CountedAllocations object resets the
 * peak and sets the flag, and its destructor clears it. Use one object at a time, and destroy it
 * on the thread that made it.
 */
#include "testing/counted_allocations.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace testing_support {
namespace {

std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_peak{0};
thread_local bool t_counted = false;

// Each block starts with its size and what it added to the count, so a block
// freed on another thread than the one that made it is still accounted right.
struct alignas(std::max_align_t) Header {
  std::size_t size;
  std::size_t counted;  // bytes added to g_held, or 0
};

// Zero bytes become one, so that even an empty request gets storage of its own; CountedSize then
// reports 1.
void* Throwing(std::size_t size) {
  void* block = CountedAllocate(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void* CountedAllocate(std::size_t size) noexcept {
  auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (header == nullptr) return nullptr;
  header->size = size;
  // Counts what malloc really set aside, header and rounding included, so a counted block of 100
  // bytes adds more than 100. A thread that is not counting records 0, which makes the later
  // release subtract nothing.
  header->counted = t_counted ? ::malloc_usable_size(header) : 0;
  // fetch_add returns the total from before, so the block is added once more to get the total that
  // includes it.
  const std::size_t held = g_held.fetch_add(header->counted) + header->counted;
  std::size_t peak = g_peak.load();
  // A failed exchange loads the current peak into `peak`. If this thread holds 300 and another has
  // just stored 350, the loop ends and leaves 350 in place.
  while (held > peak && !g_peak.compare_exchange_weak(peak, held)) {
  }
  // The header's size is a multiple of the strictest ordinary alignment, so the memory after it is
  // aligned for the caller as well.
  return header + 1;
}

void CountedRelease(void* block) noexcept {
  if (block == nullptr) return;
  // Valid only for blocks from CountedAllocate, since the header is expected directly before the
  // block.
  auto* header = static_cast<Header*>(block) - 1;
  g_held.fetch_sub(header->counted);
  std::free(header);
}

std::size_t CountedSize(void* block) noexcept {
  return block == nullptr ? 0 : (static_cast<Header*>(block) - 1)->size;
}

// Counted blocks from earlier may still be held, so their total is the baseline: starting at 1000
// and rising to 1600 gives a Peak of 600.
CountedAllocations::CountedAllocations() : before_(g_held.load()) {
  g_peak = before_;
  t_counted = true;
}

CountedAllocations::~CountedAllocations() { t_counted = false; }

std::size_t CountedAllocations::Peak() const { return g_peak.load() - before_; }

}  // namespace testing_support

void* operator new(std::size_t size) { return testing_support::Throwing(size); }
void* operator new[](std::size_t size) { return testing_support::Throwing(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return testing_support::CountedAllocate(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return testing_support::CountedAllocate(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept { testing_support::CountedRelease(block); }
void operator delete[](void* block) noexcept { testing_support::CountedRelease(block); }
// The size passed in is not needed, as the header already knows what was counted.
void operator delete(void* block, std::size_t) noexcept { testing_support::CountedRelease(block); }
void operator delete[](void* block, std::size_t) noexcept { testing_support::CountedRelease(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { testing_support::CountedRelease(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { testing_support::CountedRelease(block); }
