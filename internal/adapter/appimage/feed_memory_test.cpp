// What reading a feed costs in memory, whatever the shape of the document:
// every allocation of this program goes through the counting operator new
// below, and the peak of bytes held while a feed is read is compared with the
// size of the feed.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "internal/adapter/appimage/feed_reader.h"

namespace {

std::atomic<std::size_t> g_held{0};
std::atomic<std::size_t> g_peak{0};

void* Allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t usable = ::malloc_usable_size(p);
  const std::size_t held = g_held.fetch_add(usable) + usable;
  std::size_t peak = g_peak.load();
  while (held > peak && !g_peak.compare_exchange_weak(peak, held)) {
  }
  return p;
}

void Release(void* p) noexcept {
  if (p == nullptr) return;
  g_held.fetch_sub(::malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }

namespace appimage {
namespace {

constexpr std::size_t kFeedBytes = 2 * 1024 * 1024;

// A feed of about kFeedBytes: `head`, then `item` over and over (numbered
// where it holds "#"), joined by commas, then `tail`.
std::string Feed(const std::string& head, const std::string& item, const std::string& tail) {
  std::string feed = head;
  for (std::size_t i = 0; feed.size() < kFeedBytes; ++i) {
    std::string one = item;
    if (const auto at = one.find('#'); at != std::string::npos) one.replace(at, 1, std::to_string(i));
    if (i > 0) feed += ',';
    feed += one;
  }
  return feed + tail;
}

struct Measured {
  std::size_t rows = 0;
  std::size_t peak = 0;  // bytes held at the worst moment beyond those held before
};

Measured Read(const std::string& feed) {
  const std::size_t before = g_held.load();
  g_peak = before;
  auto rows = parseFeed(feed);
  Measured measured;
  measured.peak = g_peak.load() - before;
  EXPECT_TRUE(rows) << rows.error().Text();
  if (rows) measured.rows = rows->size();
  return measured;
}

TEST(FeedMemoryTest, ReadingAFeedCostsAboutItsOwnSize) {
  struct Case {
    const char* shape;
    std::string feed;
    bool many_rows;
  };
  const Case cases[] = {
      // Members beside the items are passed over without being built.
      {"a long member beside the items", Feed(R"({"items":[],"x":[)", "{}", "]}"), false},
      {"deep members beside the items", Feed(R"({"items":[{"name":"A"}],"x":[)", R"({"a":[{"b":[[]]}]})", "]}"),
       false},
      // Entries are kept packed, not as parsed objects.
      {"many small entries", Feed(R"({"items":[)", R"({"name":"a#"})", "]}"), true},
      {"many entries with unfit names", Feed(R"({"items":[)", "{}", "]}"), false},
      // The lists of one entry are read item by item.
      {"one entry with many links", Feed(R"({"items":[{"name":"A","links":[)", "{}", "]}]}"), false},
      {"one entry with many screenshots", Feed(R"({"items":[{"name":"A","screenshots":[)", R"("")", "]}]}"), false},
  };
  for (const Case& c : cases) {
    const Measured measured = Read(c.feed);
    if (c.many_rows) {
      EXPECT_GT(measured.rows, 50000u) << c.shape;
      EXPECT_GT(measured.peak, c.feed.size() / 4) << c.shape << ": the rows kept are counted";
    } else {
      EXPECT_LE(measured.rows, 1u) << c.shape;
    }
    // At most the rows, packed in a buffer that grows by doubling, or the
    // JSON library's own record of the characters since its last text or
    // number (a feed of brackets alone), each under three times the feed. A
    // parsed document of these shapes would take 20 to 40 times the feed.
    EXPECT_LT(measured.peak, 4 * c.feed.size()) << c.shape << ": " << measured.peak << " bytes for a feed of "
                                                << c.feed.size();
  }
}

}  // namespace
}  // namespace appimage
