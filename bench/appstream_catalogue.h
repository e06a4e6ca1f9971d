// Synthetic catalogues of Flathub's size: about 4,000 components with
// translations, releases, screenshots and icons, written gzip-compressed, in
// one of three shapes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bench {

struct CatalogueStats {
  std::uint64_t components = 0;
  std::uint64_t xml_bytes = 0;
  std::uint64_t gzip_bytes = 0;
};

// How the components are written.
enum class CatalogueShape {
  // Varying numbers of translations (6 to 26 languages), long untranslated
  // descriptions, 3 to 15 releases, a tenth of the components add-ons.
  kProject,
  // Every name, summary, description (three paragraphs and a list) and
  // screenshot caption in 12 languages, 8 releases each with a paragraph,
  // 3 screenshots of five images, six keywords, two cached and one remote
  // icon, a content rating; a fifth of the components are translated add-ons.
  kTranslated,
  // As kTranslated, but each description, and the note of the newest
  // release, is one element translated paragraph by paragraph, as large real
  // catalogues write it: every paragraph and list item followed by its 12
  // translations.
  kParagraphs,
};

// "project", "translated" or "paragraphs"; nullopt for any other name.
std::optional<CatalogueShape> ShapeNamed(const std::string& name);

// Writes the catalogue to `path` (gzip); component i has the id
// "org.bench.App<i>" and add-ons "org.bench.App<i>.Plugin<k>" follow some apps.
// With a non-empty `icon_dir`, the cached icons the catalogue names are
// created there (empty files in 64x64 and 128x128), as Flatpak keeps them.
// Every description paragraph, list item and release note has `text_scale`
// times its usual number of words. False when a file cannot be written.
bool WriteCatalogue(const std::string& path, int components, std::uint32_t seed, CatalogueStats* stats,
                    const std::string& icon_dir = "", CatalogueShape shape = CatalogueShape::kProject,
                    int text_scale = 1);

// The category names the generator uses.
extern const char* const kBenchCategories[];
extern const int kBenchCategoryCount;

}  // namespace bench
