// What reading a feed costs in memory, whatever the shape of the document:
// the allocations of the thread that reads the feed, through the counting
// operator new of the program and through SQLite, are counted, and the peak of bytes
// held while a feed is read (or fetched and stored) is compared with the size
// of the feed. The loopback server answers on threads of its own, which are
// not counted.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/adapter/appimage/feed.h"
#include "internal/adapter/appimage/feed_reader.h"
#include "internal/adapter/appimage/loopback_server_test_util.h"
#include "internal/adapter/appimage/rows.h"
#include "testing/counted_allocations.h"
#include "testing/process_stats.h"

namespace {

using testing_support::CountedAllocate;
using testing_support::CountedRelease;
using testing_support::CountedSize;

// SQLite's memory, through the same counter; set before SQLite starts.
const int g_sqlite_counted = [] {
  static const sqlite3_mem_methods methods{
      .xMalloc = [](int n) { return CountedAllocate(static_cast<std::size_t>(n)); },
      .xFree = [](void* p) { CountedRelease(p); },
      .xRealloc =
          [](void* p, int n) {
            void* grown = CountedAllocate(static_cast<std::size_t>(n));
            if (grown == nullptr) return grown;
            std::memcpy(grown, p, std::min(CountedSize(p), static_cast<std::size_t>(n)));
            CountedRelease(p);
            return grown;
          },
      .xSize = [](void* p) { return static_cast<int>(CountedSize(p)); },
      .xRoundup = [](int n) { return (n + 7) & ~7; },
      .xInit = [](void*) { return SQLITE_OK; },
      .xShutdown = [](void*) {},
      .pAppData = nullptr,
  };
  return sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
}();

}  // namespace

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

// A feed of about kFeedBytes: `head`, `fill` over and over without a break, then `tail`.
std::string Long(const std::string& head, char fill, const std::string& tail) {
  return head + std::string(kFeedBytes, fill) + tail;
}

using Counting = testing_support::CountedAllocations;

struct Measured {
  std::size_t rows = 0;
  std::size_t peak = 0;  // bytes held at the worst moment beyond those held before
};

Measured Read(const std::string& feed) {
  Measured measured;
  {
    Counting counting;
    auto rows = parseFeed(feed);
    measured.peak = counting.Peak();
    EXPECT_TRUE(rows) << rows.error().Text();
    if (rows) measured.rows = rows->size();
  }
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

// The whole refresh: the body fetched over loopback HTTP, read, and its rows
// written to a real database, in shapes where texts grow when stored as
// JSON or are long enough to matter on their own.
class FeedRefreshMemoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testutil::ClearProxyVariables(); }
  void SetUp() override {
    ASSERT_EQ(g_sqlite_counted, SQLITE_OK) << "SQLite started before its memory could be counted";
    std::string pattern = (std::filesystem::temp_directory_path() / "feed-memory-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    auto db = storage::Open(root_ + "/state.db");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
    ASSERT_TRUE(CreateSchema(*db_));
  }
  void TearDown() override {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // The peak of a refresh from the feed, after one that warms the connection up.
  std::size_t Refresh(const std::string& feed) {
    server_.Set("/warm.json", testutil::Answer{.body = R"({"items":[{"name":"W","categories":["w"]}]})"});
    EXPECT_TRUE(fetchAndStoreFeed({}, *db_, server_.URL("/warm.json"), client_));
    server_.Set("/feed.json", testutil::Answer{.body = feed});
    Counting counting;
    auto stored = fetchAndStoreFeed({}, *db_, server_.URL("/feed.json"), client_);
    EXPECT_TRUE(stored) << stored.error().Text();
    return counting.Peak();
  }

  std::string root_;
  std::unique_ptr<storage::Database> db_;
  testutil::LoopbackServer server_;
  platform::HttpClient client_{FeedClientOptions()};
};

TEST_F(FeedRefreshMemoryTest, ARefreshCostsLessThanEightTimesTheFeed) {
  const std::string many_escaped = R"({"items":[{"name":"A","categories":[)";
  const std::pair<const char*, std::string> cases[] = {
      {"one category of <", Long(R"({"items":[{"name":"A","categories":[")", '<', R"("]}]})")},
      {"one category of plain letters", Long(R"({"items":[{"name":"A","categories":[")", 'c', R"("]}]})")},
      {"many short categories of <", Feed(many_escaped, R"("<<<<<<<<")", "]}]}")},
      {"many categories of < a little long", Feed(many_escaped, '"' + std::string(300, '<') + '"', "]}]}")},
      {"many entries with categories of <", Feed(R"({"items":[)", R"({"name":"a#","categories":[")" +
                                                                  std::string(200, '<') + R"("]})", "]}")},
      {"many small entries", Feed(R"({"items":[)", R"({"name":"a#","categories":["c"]})", "]}")},
      {"a long description of <", Long(R"({"items":[{"name":"A","description":")", '<', R"("}]})")},
      {"a long name", Long(R"({"items":[{"name":")", 'n', R"("}]})")},
      {"a long icon", Long(R"({"items":[{"name":"A","icons":[")", 'i', R"("]}]})")},
      {"a long download link",
       Long(R"({"items":[{"name":"A","links":[{"type":"Download","url":")", 'u', R"(.AppImage"}]}]})")},
      {"a long home page", Long(R"({"items":[{"name":"A","links":[{"type":"Website","url":")", 'u', R"("}]}]})")},
      {"a long repository",
       Long(R"({"items":[{"name":"A","links":[{"type":"GitHub","url":"https://github.com/o/)", 'r', R"("}]}]})")},
  };
  for (const auto& [shape, feed] : cases) {
    const std::size_t peak = Refresh(feed);
    EXPECT_LT(peak, 8 * feed.size()) << shape << ": " << peak << " bytes for a feed of " << feed.size();
  }
}

// A feed of some MiB is read into blocks of its size; once one such block was
// freed, the C library serves the next ones from its heap, where they would
// stay resident after the refresh unless handed back.
TEST_F(FeedRefreshMemoryTest, ALargeRefreshLeavesTheProcessAboutItsSizeBefore) {
  if (const char* why = testing_support::WhyResidentSizeShowsNothing()) GTEST_SKIP() << why;
  constexpr std::size_t kLarge = 16 * 1024 * 1024;
  const std::string feed = R"({"items":[{"name":"A","description":")" + std::string(kLarge, 'd') + R"("}]})";
  Refresh(R"({"items":[]})");  // the connection, the database and the threads exist from here
  server_.Set("/feed.json", testutil::Answer{.body = feed});
  const std::size_t before_kib = testing_support::ResidentKiB(::getpid());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(fetchAndStoreFeed({}, *db_, server_.URL("/feed.json"), client_));
  const std::size_t after_kib = testing_support::ResidentKiB(::getpid());
  EXPECT_LT(after_kib, before_kib + kLarge / 1024 / 2)
      << "before " << before_kib << " KiB, after two refreshes of a 16 MiB feed " << after_kib << " KiB";
}

}  // namespace
}  // namespace appimage
