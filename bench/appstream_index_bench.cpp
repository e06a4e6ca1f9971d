// Google Benchmark of the Flatpak catalogue index over a synthetic
// Flathub-sized catalogue. The catalogue is the one in the installation named
// by APPSTREAM_BENCH_INSTALLATION, or one generated into a temporary directory
// in the shape named by APPSTREAM_BENCH_SHAPE ("project", the default, or
// "translated").
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/appstream_catalogue.h"
#include "internal/adapter/appstream/flatpak_index.h"

namespace {

// Sets the size of a generated catalogue and the range of ids BM_Lookup asks for; a directory
// given through the environment keeps its own size.
constexpr int kComponents = 4000;

// Holds the directory the index reads, either one supplied by the user or a temporary one that it
// fills and removes again.
class Installation {
 public:
  Installation() {
    // An empty variable counts as unset. A given directory leaves owned_ false, so the destructor
    // never deletes the user's data.
    if (const char* given = std::getenv("APPSTREAM_BENCH_INSTALLATION"); given != nullptr && *given != '\0') {
      path_ = given;
      return;
    }
    std::string pattern = (std::filesystem::temp_directory_path() / "appstream-bench-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so `pattern` holds the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    owned_ = true;
    const std::string dir = path_ + "/appstream/flathub/x86_64/active";
    std::filesystem::create_directories(dir);
    const char* shape_name = std::getenv("APPSTREAM_BENCH_SHAPE");
    const auto shape = bench::ShapeNamed(shape_name != nullptr ? shape_name : "project");
    if (!shape) std::abort();
    // The fixed seed makes runs with the same build and shape read the same catalogue, so their
    // times can be compared.
    if (!bench::WriteCatalogue(dir + "/appstream.xml.gz", kComponents, 1, nullptr, dir + "/icons", *shape)) {
      std::abort();
    }
  }
  ~Installation() {
    if (owned_) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool owned_ = false;
};

// Created on the first call and shared by all the benchmarks, so the catalogue is generated at
// most once per process.
const Installation& TheInstallation() {
  static Installation installation;
  return installation;
}

appstream::FlatpakIndexOptions Options() {
  appstream::FlatpakIndexOptions options;
  options.installation_dir = TheInstallation().path();
  // "de" is in both language tables of the generator, so generated apps have German texts for the
  // index to choose.
  options.locales = {"de_DE", "de"};
  return options;
}

// Loaded once and shared by the benchmarks that only query or refresh; they call this before their
// timed loop. The index is never deleted, so it is not torn down at exit.
appstream::FlatpakIndex& LoadedIndex() {
  static appstream::FlatpakIndex* index = [] {
    auto* i = new appstream::FlatpakIndex("user", Options());
    if (!i->Refresh()) std::abort();
    return i;
  }();
  return *index;
}

// Each pass builds a new index, so no pass profits from an earlier load; its destruction falls
// within the measured time too.
void BM_IndexLoad(benchmark::State& state) {
  for (auto _ : state) {
    appstream::FlatpakIndex index("user", Options());
    if (!index.Refresh()) state.SkipWithError("load failed");
  }
}
BENCHMARK(BM_IndexLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

// A refresh that finds the catalogue as it was.
void BM_RefreshUnchanged(benchmark::State& state) {
  // The index has already been loaded once, so even the first timed refresh finds files it has
  // seen.
  appstream::FlatpakIndex& index = LoadedIndex();
  for (auto _ : state) {
    if (!index.Refresh()) state.SkipWithError("refresh failed");
  }
}
BENCHMARK(BM_RefreshUnchanged)->Unit(benchmark::kMillisecond);

void BM_Lookup(benchmark::State& state) {
  appstream::FlatpakIndex& index = LoadedIndex();
  // Comparing rfind at position 0 with 0 tests for a prefix. The probe makes sure that App0 exists
  // and that its icon resolves to a local file before lookups are timed.
  if (auto probe = index.Lookup("org.bench.App0"); !probe || probe->IconURL.rfind("file://", 0) != 0) {
    state.SkipWithError("the catalogue's cached icons are missing");
  }
  std::vector<std::string> ids;
  // Every seventh number gives 572 ids spread over the catalogue. In a generated one some of them,
  // such as App49, fell to add-ons, so the mix includes misses.
  for (int i = 0; i < kComponents; i += 7) ids.push_back("org.bench.App" + std::to_string(i));
  std::size_t next = 0;
  for (auto _ : state) {
    auto e = index.Lookup(ids[next]);
    benchmark::DoNotOptimize(e);
    next = (next + 1) % ids.size();
  }
}
BENCHMARK(BM_Lookup)->Unit(benchmark::kMicrosecond);

void BM_LookupMissing(benchmark::State& state) {
  appstream::FlatpakIndex& index = LoadedIndex();
  for (auto _ : state) {
    // No generated id has this form, so this times the lookup of an unknown id.
    auto e = index.Lookup("org.not.There");
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_LookupMissing)->Unit(benchmark::kMicrosecond);

void BM_RemoteFor(benchmark::State& state) {
  appstream::FlatpakIndex& index = LoadedIndex();
  for (auto _ : state) {
    // In the project shape App1234 is an app, as add-ons take numbers that end in 9 and the one
    // after.
    auto r = index.RemoteFor("org.bench.App1234/x86_64/stable");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RemoteFor)->Unit(benchmark::kMicrosecond);

void BM_AppsInCategory(benchmark::State& state) {
  appstream::FlatpakIndex& index = LoadedIndex();
  int next = 0;
  for (auto _ : state) {
    auto apps = index.AppsInCategory(bench::kBenchCategories[next]);
    benchmark::DoNotOptimize(apps);
    // Moves through the categories in turn, so the result is an average over them and not the time
    // of one.
    next = (next + 1) % bench::kBenchCategoryCount;
  }
}
BENCHMARK(BM_AppsInCategory)->Unit(benchmark::kMillisecond);

void BM_CategoryApps(benchmark::State& state) {
  appstream::FlatpakIndex& index = LoadedIndex();
  for (auto _ : state) {
    auto apps = index.CategoryApps();
    benchmark::DoNotOptimize(apps);
  }
}
BENCHMARK(BM_CategoryApps)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
