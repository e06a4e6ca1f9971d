/*
 * Runs the store's search against fake flatpak, nix and appimage backends. Tests load canned
 * offers and installed lists into the fakes, search, and check which offers were merged, which one
 * leads, what is marked installed and how many come back. The store holds the fakes by pointer, so
 * a test may change their answers after they are registered. Two further tests watch memory after
 * broad searches, one by counting calls to a hook and one by measuring the process, and the last
 * covers category search, which keeps the backend's order.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "internal/core/service/fake_backends_test_util.h"
#include "internal/core/service/store.h"
#include "testing/process_stats.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using namespace testutil;

// The version is built from the id, so an offer with id "paint" carries "1.paint", and a check on
// a merged entry can tell which offer each version came from. It reads `r.ID` because `id` has
// already been moved from.
storeapi::SearchResult Offer(std::string backend, std::string id, std::string name, std::string source = "",
                             bool installed = false, std::string app_id = "") {
  storeapi::SearchResult r;
  r.Backend = std::move(backend);
  r.ID = std::move(id);
  r.Name = std::move(name);
  r.Source = std::move(source);
  r.Installed = installed;
  r.AppID = std::move(app_id);
  r.Version = "1." + r.ID;
  return r;
}

class StoreSearchTest : public ::testing::Test {
 protected:
  StoreSearchTest() : store_("user", &ops_, &priority_, nullptr, nullptr, storeapi::DefaultDaemonSettings()) {
    // Tests lean on this order: flatpak ranks before nix, and both rank before appimage, which the
    // default order does not name.
    priority_.loaded = storeapi::EffectivePriority{storeapi::DefaultPriority(), false, false};
    store_.Register("flatpak", &flatpak_);
    store_.Register("nix", &nix_);
    store_.Register("appimage", &appimage_);
  }
  FakePriorityProvider priority_;
  FakeFlatpak flatpak_;
  FakeNix nix_;
  FakeAppImage appimage_;
  Store store_;
  Operations ops_{nullptr, nullptr, 1h};  // last: destroyed first
};

// Three offers become two results. The two named "Paint" merge although their ids and backends
// differ, while "Other paint tool" stays on its own.
TEST_F(StoreSearchTest, MergesAcrossBackendsInPriorityOrderWithInstalledMarks) {
  nix_.search_result = NullableList<storeapi::SearchResult>{{Offer("nix", "paint", "Paint", "nixpkgs")}};
  flatpak_.search_result = NullableList<storeapi::SearchResult>{
      {Offer("flatpak", "app.Paint", "Paint", "flathub"), Offer("flatpak", "org.Other", "Other paint tool")}};
  nix_.installed = NullableList<storeapi::InstalledPackage>{{[] {
    storeapi::InstalledPackage p;
    p.ID = "paint";
    return p;
  }()}};

  auto results = store_.Search({}, "paint");
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 2u);
  const auto& merged = (*results)[0];
  EXPECT_EQ(merged.ID, "app.Paint") << "the flatpak offer ranks first in the default order";
  EXPECT_EQ(merged.Source, "flathub");
  EXPECT_TRUE(merged.Installed) << "installed through the nix member";
  ASSERT_EQ(merged.Sources.size(), 2u);
  // The merged entry is marked installed as soon as one member is, but each source keeps its own
  // flag: false for flatpak, true for nix.
  EXPECT_EQ(merged.Sources[0], (storeapi::SearchSource{"flatpak", "app.Paint", "1.app.Paint", "flathub", false, ""}));
  EXPECT_EQ(merged.Sources[1], (storeapi::SearchSource{"nix", "paint", "1.paint", "nixpkgs", true, ""}));
  EXPECT_EQ((*results)[1].ID, "org.Other");
  EXPECT_FALSE((*results)[1].Installed);
}

TEST_F(StoreSearchTest, TheInstalledListingRunsBesideTheSearches) {
  // The search and the installed listing each wait for the other to begin:
  // one after the other, the first would wait in vain.
  struct MeetingFlatpak : FakeFlatpak {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    // Counts only the waits that ended because both sides had arrived; a wait that times out adds
    // nothing, so a sequential search fails the check after a minute instead of hanging.
    std::atomic<int> met = 0;
    void Meet() {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      // The predicate is tested under the lock before sleeping, so whichever call arrives second
      // sees 2 and passes straight through.
      if (cv.wait_for(lock, 60s, [&] { return arrived >= 2; })) ++met;
    }
    Result<NullableList<storeapi::SearchResult>> Search(std::stop_token stop, const std::string& query) override {
      Meet();
      return FakeFlatpak::Search(stop, query);
    }
    Result<NullableList<storeapi::InstalledPackage>> ListInstalled(std::stop_token stop) override {
      Meet();
      return FakeFlatpak::ListInstalled(stop);
    }
  } meeting;
  meeting.search_result = NullableList<storeapi::SearchResult>{{Offer("flatpak", "app.Paint", "Paint")}};
  storeapi::InstalledPackage paint;
  paint.ID = "app.Paint";
  meeting.installed = NullableList<storeapi::InstalledPackage>{{paint}};
  Store store("user", &ops_, &priority_, nullptr, nullptr, storeapi::DefaultDaemonSettings());
  store.Register("flatpak", &meeting);

  auto results = store.Search({}, "paint");
  EXPECT_GE(meeting.met, 2) << "the installed listing waited for the searches";
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_TRUE((*results)[0].Installed);
}

TEST_F(StoreSearchTest, DisabledSourcesAreNotSearchedButStillMarkInstalled) {
  auto cfg = storeapi::DefaultDaemonSettings();
  cfg.Sources.Disabled = {"nix"};
  FakeSettingsStore settings;
  Store store("user", &ops_, &priority_, &settings, nullptr, cfg);
  store.Register("flatpak", &flatpak_);
  store.Register("nix", &nix_);
  flatpak_.search_result = NullableList<storeapi::SearchResult>{{Offer("flatpak", "org.gimp.GIMP", "GIMP")}};
  // This package's app id equals the flatpak offer's id, so the offer would be marked if installed
  // sets were matched across backends.
  nix_.installed = NullableList<storeapi::InstalledPackage>{{[] {
    storeapi::InstalledPackage p;
    p.ID = "gimp";
    p.AppID = "org.gimp.GIMP";
    return p;
  }()}};
  auto results = store.Search({}, "gimp");
  ASSERT_EQ(results->size(), 1u);
  EXPECT_TRUE(nix_.Calls().empty()) << "nix is not searched";
  EXPECT_FALSE((*results)[0].Installed) << "installed sets are per backend: nix lists no flatpak offer";
}

// Covers two separate ways to be marked. "One" matches the installed package by app id alone, as
// the package's id differs; "Two" matches no package and relies on the flag its backend set.
TEST_F(StoreSearchTest, AppIdOrOwnFlagMarksInstalled) {
  flatpak_.search_result = NullableList<storeapi::SearchResult>{
      {Offer("flatpak", "org.a.One", "One", "", false, "org.a.One.desktop"), Offer("flatpak", "org.b.Two", "Two", "", true)}};
  flatpak_.installed = NullableList<storeapi::InstalledPackage>{{[] {
    storeapi::InstalledPackage p;
    p.ID = "something-else";
    p.AppID = "org.a.One.desktop";
    return p;
  }()}};
  auto results = store_.Search({}, "o");
  ASSERT_EQ(results->size(), 2u);
  for (const auto& r : *results) EXPECT_TRUE(r.Installed) << r.ID;
}

TEST_F(StoreSearchTest, LimitsPerBackendAndOverall) {
  std::vector<storeapi::SearchResult> many;
  // Every name is distinct, so nothing merges and the drop from 80 to 50 comes from the limit
  // alone. A sort by name would put "App 10" before "App 2", so finding app49 at index 49 shows
  // that the backend's order is kept.
  for (int i = 0; i < 80; ++i) many.push_back(Offer("appimage", "app" + std::to_string(i), "App " + std::to_string(i)));
  appimage_.search_result = NullableList<storeapi::SearchResult>{many};
  auto results = store_.Search({}, "   ");
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(results->size(), 50u);
  EXPECT_EQ((*results)[0].ID, "app0");
  EXPECT_EQ((*results)[49].ID, "app49");
}

// `count` offers as large as a catalogue's display records with long
// descriptions; every `match_every`-th one is named after the query "paint",
// so the few a search keeps lie spread among those it drops.
std::vector<storeapi::SearchResult> BroadMatches(int count, int match_every) {
  std::vector<storeapi::SearchResult> out;
  for (int i = 0; i < count; ++i) {
    auto r = Offer("flatpak", "org.example.App" + std::to_string(i),
                   (i % match_every == 0 ? "Paint " : "Tool ") + std::to_string(i));
    // Together with the two paragraphs below, each offer carries about 4,000 bytes of text, so
    // 10,000 offers come to roughly 40 million bytes.
    r.Description.assign(2000, 'd');
    storeapi::AppStream appstream;
    appstream.Paragraphs = {std::string(1000, 'p'), std::string(1000, 'q')};
    r.AppStream = std::move(appstream);
    out.push_back(std::move(r));
  }
  return out;
}

TEST_F(StoreSearchTest, OnlyASearchThatDropsMoreThanItKeepsHandsMemoryBack) {
  int returns = 0;
  store_.SetMemoryReturner([&] { ++returns; });
  struct Case {
    int matches;
    int returns_after;
  };
  // The counter runs on through the cases: 3 and 200 offers leave it at 0, 201 raise it to 1 and
  // 1000 to 2. The boundary therefore lies between 200 and 201 offers.
  for (const Case& c : {Case{3, 0}, Case{200, 0}, Case{201, 1}, Case{1000, 2}}) {
    flatpak_.search_result = NullableList<storeapi::SearchResult>{BroadMatches(c.matches, 20)};
    ASSERT_TRUE(store_.Search({}, "paint").has_value());
    EXPECT_EQ(returns, c.returns_after) << c.matches << " matches";
  }
}

TEST_F(StoreSearchTest, ABroadSearchLeavesTheProcessNoLargerThanItsResults) {
  if (const char* why = testing_support::WhyResidentSizeShowsNothing()) GTEST_SKIP() << why;
  flatpak_.search_result = NullableList<storeapi::SearchResult>{BroadMatches(10, 1)};
  ASSERT_EQ(store_.Search({}, "paint")->size(), 10u);  // the pool's threads and arenas exist from here
  // About 40 MiB of records built per search, of which 50 are kept.
  constexpr int kMatches = 10000;
  // Every 200th offer is named after the query, which gives exactly 50. The list is loaded before
  // the first measurement, so the fake's own copy counts in both figures and cancels out.
  flatpak_.search_result = NullableList<storeapi::SearchResult>{BroadMatches(kMatches, kMatches / 50)};
  const std::size_t before_kib = testing_support::ResidentKiB(::getpid());
  // Each result is a temporary that is gone before the next search, so the second measurement
  // includes no results still held. Keeping the records of even one search would exceed the 8 MiB
  // allowed.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(store_.Search({}, "paint")->size(), 50u);
  const std::size_t after_kib = testing_support::ResidentKiB(::getpid());
  EXPECT_LT(after_kib, before_kib + 8 * 1024) << "before " << before_kib << " KiB, after four searches " << after_kib
                                               << " KiB";
}

TEST_F(StoreSearchTest, FailingBackendIsLeftOutAndUnknownBackendsRankByIdLength) {
  flatpak_.search_result = base::Fail("flatpak search: exit status 1");
  // The offers name backends that no priority order lists, and the priority fails to load as well,
  // so rank cannot separate them. "tool" has 4 characters against 8 for "tool-bin" and leads
  // although it arrived second.
  nix_.search_result = NullableList<storeapi::SearchResult>{{Offer("zzz", "tool-bin", "Tool"), Offer("yyy", "tool", "Tool")}};
  priority_.loaded = base::Fail("unreadable");
  auto results = store_.Search({}, "tool");
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].ID, "tool") << "equal rank: the shorter id wins";
  ASSERT_EQ((*results)[0].Sources.size(), 2u);
  EXPECT_EQ((*results)[0].Sources[1].Ref, "tool-bin");
}

TEST_F(StoreSearchTest, EmptyIdsAndNamesShareOneKey) {
  // Merging does not drop duplicates: the two identical appimage offers both stay as sources,
  // giving three in all. The nix offer arrives last but is moved to the front by rank.
  appimage_.search_result =
      NullableList<storeapi::SearchResult>{{Offer("appimage", "", ""), Offer("appimage", "", ""), Offer("nix", "", "")}};
  auto results = store_.Search({}, "");
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].Sources.size(), 3u);
  EXPECT_EQ((*results)[0].Sources[0].Backend, "nix") << "nix ranks before unnamed appimage";
}

TEST_F(StoreSearchTest, CategorySearchMergesWithoutRanking) {
  EXPECT_FALSE(store_.SearchByCategory({}, "Game").has_value());  // capability present, nothing found
  // Zeta is listed before Alpha, so a sort by name or id would swap them.
  flatpak_.category_results = NullableList<storeapi::SearchResult>{
      {Offer("flatpak", "org.b.Zeta", "Zeta"), Offer("flatpak", "org.a.Alpha", "Alpha")}};
  auto results = store_.SearchByCategory({}, "Game");
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*results)[0].ID, "org.b.Zeta") << "the backend's order is kept";
  EXPECT_EQ(flatpak_.Calls().back(), "SearchByCategory Game");

  // With only nix registered the answer is an absent list too, the same as when a capable backend
  // finds nothing, so a caller cannot tell the two apart.
  Store without("user", &ops_, &priority_, nullptr, nullptr, storeapi::DefaultDaemonSettings());
  without.Register("nix", &nix_);
  EXPECT_FALSE(without.SearchByCategory({}, "Game").has_value());
}

}  // namespace
}  // namespace service
