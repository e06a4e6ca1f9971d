// One search over four backends answering 50 results each: ranking, the
// cross-backend merge and the installed marks, as Store does it per query.
#include <benchmark/benchmark.h>

#include "internal/core/service/fake_backends_test_util.h"
#include "internal/core/service/store.h"

namespace {

using namespace service;
using namespace service::testutil;

// Builds 50 made-up results for each of four fake backends, registers the fakes with one Store and
// times Search over them. The fakes are filled once, before the loop, so building their data is
// not part of the measured time. The size of the last merged list is reported as a counter.
std::vector<storeapi::SearchResult> Offers(const std::string& backend, int n) {
  std::vector<storeapi::SearchResult> out;
  for (int i = 0; i < n; ++i) {
    storeapi::SearchResult r;
    r.Backend = backend;
    const std::string base = "editor" + std::to_string(i);
    r.ID = backend == "flatpak" ? "org.example." + base : base;
    r.Name = "Editor " + std::to_string(i);
    r.Summary = "A text editor for code and prose, number " + std::to_string(i);
    r.Version = "1.0." + std::to_string(i);
    r.Source = backend + "-main";
    r.AppStream.emplace();
    r.AppStream->Keywords = {"text", "editor", "code", "Programming"};
    out.push_back(std::move(r));
  }
  return out;
}

void BM_SearchFourBackends(benchmark::State& state) {
  Operations ops(nullptr, nullptr);
  FakePriorityProvider priority;
  priority.loaded = storeapi::EffectivePriority{storeapi::DefaultPriority(), false, false};
  Store store("user", &ops, &priority, nullptr, nullptr, storeapi::DefaultDaemonSettings());
  FakeFlatpak flatpak;
  FakeNix nix;
  FakeAppImage appimage;
  FakeBrew brew;
  std::vector<FakeBackend*> backends = {&flatpak, &nix, &appimage, &brew};
  // Runs parallel to backends: one index picks the fake, its registered name and the Backend field
  // of its offers, so both lists must keep the same order.
  const char* names[] = {"flatpak", "nix", "appimage", "brew"};
  for (std::size_t i = 0; i < backends.size(); ++i) {
    backends[i]->search_result = storeapi::NullableList<storeapi::SearchResult>{Offers(names[i], 50)};
    std::vector<storeapi::InstalledPackage> installed(20);
    // Even numbers only: k from 0 to 19 gives editor0 to editor38, so 20 of the 50 IDs offered by
    // nix, appimage and brew are also installed.
    for (int k = 0; k < 20; ++k) installed[k].ID = "editor" + std::to_string(k * 2);
    backends[i]->installed = storeapi::NullableList<storeapi::InstalledPackage>{installed};
    store.Register(names[i], backends[i]);
  }
  std::size_t merged = 0;
  for (auto _ : state) {
    auto results = store.Search({}, "text editor");
    // A failed search counts as 0 and does not end the run.
    merged = results ? results->size() : 0;
    benchmark::DoNotOptimize(results);
  }
  state.counters["merged_results"] = static_cast<double>(merged);
}
BENCHMARK(BM_SearchFourBackends)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
