// A synthetic catalogue shaped like Flathub's: about 4,000 components with
// translations, releases, screenshots and icons, written gzip-compressed.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

struct CatalogueStats {
  std::uint64_t components = 0;
  std::uint64_t xml_bytes = 0;
  std::uint64_t gzip_bytes = 0;
};

// Writes the catalogue to `path` (gzip); component i has the id
// "org.bench.App<i>" and add-ons "org.bench.App<i>.Plugin<k>" follow some apps.
// With a non-empty `icon_dir`, the cached icons the catalogue names are
// created there (empty files in 64x64 and 128x128), as Flatpak keeps them.
// False when a file cannot be written.
bool WriteCatalogue(const std::string& path, int components, std::uint32_t seed, CatalogueStats* stats,
                    const std::string& icon_dir = "");

// The category names the generator uses.
extern const char* const kBenchCategories[];
extern const int kBenchCategoryCount;

}  // namespace bench
