// Choosing an asset from a hostile release: 39,569 assets (about what an
// 8 MiB release list holds) with names of 200 characters, against patterns of
// 1 KiB (one that keeps states alive in several words through every name, one
// that needs more characters than a name has) and against a pattern as update
// sources write them. Each iteration reads the pattern once, then the answer,
// choosing as it ends (PickForgeRelease).
//
// Last run (Release, busy machine), for the two hostile patterns and the usual
// one: 145 ms, 57 ms and 86 ms; the choice alone from releases already read
// 80 to 100 ms, 9 to 11 ms and 33 to 37 ms, where matching before the pattern
// was read once into states took 15.4 s, 24.9 s and 0.39 s. The scan for
// faults deep in a token and each name's candidate check cost nothing
// measurable (side by side: 155 to 163 ms against 152 to 169 without them).
#include <benchmark/benchmark.h>

#include <string>

#include "internal/adapter/appimage/providers/assets.h"
#include "internal/adapter/appimage/providers/forge_releases.h"

namespace {

using providers::AssetPattern;
using providers::kMaxAssetPatternBytes;

// The answer of one such release.
std::string HostileRelease() {
  std::string release = R"({"tag_name":"v1","assets":[)";
  for (int i = 0; i < 39569; ++i) {
    if (i > 0) release += ',';
    release += R"({"name":")" + std::string(195, 'a') + std::to_string(10000 + i) + R"("})";
  }
  return release + "]}";
}

// Runs and classes that keep states alive through every name, and a last
// element no name has.
std::string AlivePattern() {
  std::string text;
  for (int i = 0; i < 190; ++i) text += "*[ab]";
  return text + std::string(kMaxAssetPatternBytes - text.size() - 1, '*') + "b";
}

std::string Pattern(int shape) {
  switch (shape) {
    case 0:
      return AlivePattern();
    case 1:
      return std::string(kMaxAssetPatternBytes, '?');  // more characters than a name has
    default:
      return "*x86_64*.AppImage";
  }
}

void BM_PickFromHostileRelease(benchmark::State& state) {
  static const std::string release = HostileRelease();
  const std::string text = Pattern(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto pattern = AssetPattern::Read(text);
    auto pick = PickForgeRelease(release, true, "", false, *pattern, {});
    benchmark::DoNotOptimize(pick);
  }
  state.SetLabel(text.substr(0, 12) + "... (" + std::to_string(text.size()) + " bytes)");
}
BENCHMARK(BM_PickFromHostileRelease)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
