/*
 * Measures how far one thread's allocations rise by replacing the program's operator new and
 * delete. The replacements lead to CountedAllocate and CountedRelease, which keep a Header before
 * each block and maintain the process-wide g_held and g_peak. A thread-local flag, set by
 * CountedScope, decides whether a new block counts. Scopes should not overlap, because each one
 * resets the shared peak.
 */
#include "testing/allocation_count.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace testing_support {
namespace {

std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_peak{0};
thread_local bool t_counted = false;

// Each block starts with its size and whether it was counted, so a block
// freed on another thread than the one that made it is still accounted right.
struct alignas(std::max_align_t) Header {
  std::size_t size;
  std::size_t counted;  // bytes added to g_held, or 0
};

void* Throwing(std::size_t size) {
  void* p = CountedAllocate(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* CountedAllocate(std::size_t size) noexcept {
  auto* header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (header == nullptr) return nullptr;
  header->size = size;
  // Includes the header and malloc's rounding, so it exceeds the size asked for, which CountedSize
  // reports.
  header->counted = t_counted ? ::malloc_usable_size(header) : 0;
  const std::size_t held = g_held.fetch_add(header->counted) + header->counted;
  std::size_t peak = g_peak.load();
  // A failed exchange reloads `peak`, so the loop ends once this total is stored or another thread
  // has stored one at least as high.
  while (held > peak && !g_peak.compare_exchange_weak(peak, held)) {
  }
  // Header's alignment keeps the address behind it fit for any ordinary type.
  return header + 1;
}

void CountedRelease(void* p) noexcept {
  if (p == nullptr) return;
  auto* header = static_cast<Header*>(p) - 1;
  g_held.fetch_sub(header->counted);
  std::free(header);
}

std::size_t CountedSize(void* p) noexcept { return p == nullptr ? 0 : (static_cast<Header*>(p) - 1)->size; }

// Counted blocks that outlived an earlier scope are in before_ and drop out of Peak(): 100 bytes
// held at the start and a peak of 350 give 250.
CountedScope::CountedScope() : before_(g_held.load()) {
  g_peak = before_;
  t_counted = true;
}

CountedScope::~CountedScope() { t_counted = false; }

std::size_t CountedScope::Peak() const { return g_peak.load() - before_; }

}  // namespace testing_support

void* operator new(std::size_t size) { return testing_support::Throwing(size); }
void* operator new[](std::size_t size) { return testing_support::Throwing(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return testing_support::CountedAllocate(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return testing_support::CountedAllocate(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { testing_support::CountedRelease(p); }
void operator delete[](void* p) noexcept { testing_support::CountedRelease(p); }
void operator delete(void* p, std::size_t) noexcept { testing_support::CountedRelease(p); }
void operator delete[](void* p, std::size_t) noexcept { testing_support::CountedRelease(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { testing_support::CountedRelease(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { testing_support::CountedRelease(p); }
