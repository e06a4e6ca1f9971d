// Writes a synthetic Flathub-sized catalogue, and its cached icons in the
// "icons" directory beside it:
//   appstream_catalogue_gen <output.xml.gz> [components] [seed] [project|translated|paragraphs] [text-scale]
// (text-scale: how many times the usual number of words each description
// paragraph, list item and release note has; 1 by default)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/appstream_catalogue.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output.xml.gz> [components] [seed] [project|translated|paragraphs] [text-scale]\n",
                 argv[0]);
    return 2;
  }
  const int components = argc > 2 ? std::atoi(argv[2]) : 4000;
  const auto seed = static_cast<std::uint32_t>(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1);
  const std::optional<bench::CatalogueShape> shape = bench::ShapeNamed(argc > 4 ? argv[4] : "project");
  const int text_scale = argc > 5 ? std::atoi(argv[5]) : 1;
  if (!shape) {
    std::fprintf(stderr, "unknown catalogue shape %s\n", argv[4]);
    return 2;
  }
  if (text_scale < 1) {
    std::fprintf(stderr, "text scale %s is not a positive number\n", argv[5]);
    return 2;
  }
  bench::CatalogueStats stats;
  const std::string icon_dir = (std::filesystem::path(argv[1]).parent_path() / "icons").string();
  if (!bench::WriteCatalogue(argv[1], components, seed, &stats, icon_dir, *shape, text_scale)) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("components=%llu xml_bytes=%llu gzip_bytes=%llu\n", static_cast<unsigned long long>(stats.components),
              static_cast<unsigned long long>(stats.xml_bytes), static_cast<unsigned long long>(stats.gzip_bytes));
  return 0;
}
