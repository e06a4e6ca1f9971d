// Loads the catalogue index of one Flatpak installation once and reports the
// time taken and the process's peak memory:
//   appstream_index_load <installation-dir>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "internal/adapter/appstream/flatpak_index.h"

// Times a single Refresh of a FlatpakIndex over the given directory, then sums its per-category
// counts and prints them with the time and peak memory. A wrong argument count exits with 2 and a
// failed load with 1, both without a result line.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <installation-dir>\n", argv[0]);
    return 2;
  }
  appstream::FlatpakIndexOptions options;
  options.installation_dir = argv[1];
  options.locales = {"de_DE", "de"};
  appstream::FlatpakIndex index("user", options);
  const auto start = std::chrono::steady_clock::now();
  if (auto refreshed = index.Refresh(); !refreshed) {
    std::fprintf(stderr, "load failed: %s\n", refreshed.error().Text().c_str());
    return 1;
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  int64_t entries = 0;
  for (const auto& [category, count] : index.CategoryCounts()) entries += count;
  // Linux gives ru_maxrss in KiB as a high-water mark for the whole process, so it also covers
  // start-up and the counting above.
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("load_ms=%.1f category_entries=%lld maxrss_kib=%ld\n",
              std::chrono::duration<double, std::milli>(elapsed).count(), static_cast<long long>(entries),
              usage.ru_maxrss);
  return 0;
}
