/*
 * Finds the icons of an app in its unpacked tree and copies them into a hicolor icon directory.
 * planIcons chooses the sources and gives each a size and an extension, iconPath turns such a plan
 * into a destination, and copyIcon carries it out. Planning goes by names alone; the check of a
 * file's first bytes is a separate path through isImageFile, for callers that must tell an image
 * from another file with an image's name. Failures are reported as empty results, not as errors.
 */
#include "internal/adapter/appimage/icons.h"

#include <algorithm>

#include "internal/adapter/appimage/names.h"
#include "internal/platform/atomic_file.h"
#include "internal/platform/user_dirs.h"
#include "pkg/base/text.h"

namespace appimage {

namespace {

// The extension from the last "." on; a name that is all extension has none.
std::string Extension(const std::string& name) {
  // A dot at position 0 does not count, so ".DirIcon" has no extension, while "a.tar.gz" has
  // ".gz".
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
}

// How the content of each image kind begins; for SVG, after white space.
struct ImageKind {
  // In lower case and with the dot; the lookups lower the file's extension before they compare.
  std::string_view ext;
  std::vector<std::string_view> starts;
};

const std::vector<ImageKind>& ImageKinds() {
  static const std::vector<ImageKind> kinds = {
      {".png", {"\x89PNG\r\n\x1a\n"}},
      {".svg", {"<?xml", "<svg", "<!--", "<!DOCTYPE"}},
      {".svgz", {"\x1f\x8b"}},
      {".xpm", {"/* XPM */"}},
  };
  return kinds;
}

// White space before an SVG's first tag counts toward these bytes, so a file that starts with more
// of it than this is not recognised.
constexpr std::size_t kImageHeadBytes = 256;

}  // namespace

bool hasImageExtension(std::string_view name) {
  // The base name is taken first, so that a dot in a directory's name is not mistaken for the
  // start of an extension.
  const std::string lower = base::ToLower(Extension(BaseName(name)));
  return std::any_of(ImageKinds().begin(), ImageKinds().end(), [&](const ImageKind& k) { return k.ext == lower; });
}

bool looksLikeImage(std::string_view name, std::string_view head) {
  const std::string lower = base::ToLower(Extension(BaseName(name)));
  for (const ImageKind& kind : ImageKinds()) {
    if (kind.ext != lower) continue;
    std::string_view content = head;
    if (kind.ext == ".svg") {
      // The mark has to go before the white space is trimmed, since it stands in front of it.
      if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);  // byte order mark
      content = base::TrimSpace(content);
    }
    // The extension alone selects the kind, so a PNG named "x.svg" is refused and not tried
    // against the other kinds.
    return std::any_of(kind.starts.begin(), kind.starts.end(),
                       [&](std::string_view start) { return content.starts_with(start); });
  }
  return false;
}

bool isImageFile(const Tree& tree, const std::string& path) {
  // The name is checked first, which spares reading files that cannot qualify. A file whose head
  // cannot be read counts as no image.
  if (!hasImageExtension(path)) return false;
  auto head = tree.ReadHead(path, kImageHeadBytes);
  return head && looksLikeImage(path, *head);
}

// The stem must match exactly, the extension in any case: for "demo", "demo.PNG" fits and
// "demo.symbolic.svg" does not. XPM files are not accepted here, although hasImageExtension knows
// them.
bool isThemeIcon(std::string_view file_name, std::string_view icon_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || file_name.substr(0, dot) != icon_name) return false;
  const std::string lower = base::ToLower(file_name.substr(dot));
  return lower == ".png" || lower == ".svg" || lower == ".svgz";
}

// The order is the preference, as planIcons takes the first one that is a file.
std::vector<std::string> fallbackIconNames(const std::string& icon_name) {
  return {icon_name + ".png", icon_name + ".svg", ".DirIcon"};
}

std::vector<copyPlan> planIcons(const Tree& tree, const std::string& icon_name) {
  std::vector<copyPlan> plans;
  // The name is joined into paths below, so one that is not a single path element gives no plans.
  if (!IsPathElement(icon_name) || tree.root().empty()) return plans;

  // Sizes in name order; a file linked from two names is copied once per size.
  std::vector<std::pair<std::string, std::string>> seen;  // resolved source, size
  for (const Tree::Entry& size : tree.List(tree.root() + "/" + std::string(kHicolorDir))) {
    if (size.kind != Tree::Kind::kDirectory) continue;
    for (const Tree::Entry& file : tree.List(size.path + "/apps")) {
      if (file.kind != Tree::Kind::kFile || !isThemeIcon(file.name, icon_name)) continue;
      const std::string ext = file.name.substr(file.name.rfind('.'));
      // The size is part of the key: two names in 48x48 that lead to one file give one plan, while
      // the same file under 48x48 and 64x64 gives two. A path that cannot be resolved stands for
      // itself.
      std::pair<std::string, std::string> key{tree.Resolve(file.path).value_or(file.path), size.name};
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(std::move(key));
      plans.push_back(copyPlan{file.path, size.name, ext});
    }
  }
  // The files at the root are considered only when the theme directories gave nothing.
  if (!plans.empty()) return plans;

  for (const std::string& candidate : fallbackIconNames(icon_name)) {
    const std::string path = tree.root() + "/" + candidate;
    if (!tree.IsFile(path)) continue;
    std::string ext = base::ToLower(Extension(candidate));
    const bool vector = ext == ".svg" || ext == ".svgz";
    // .DirIcon has no extension to go by, so it is planned as a PNG of 256x256 without a look at
    // its content.
    if (candidate == ".DirIcon") ext = ".png";
    plans.push_back(copyPlan{path, vector ? "scalable" : "256x256", ext});
    break;
  }
  return plans;
}

std::string iconPath(const std::string& icon_dir, const copyPlan& plan, const std::string& name) {
  // The size is a directory name from the app's tree, so it is checked before it enters a path.
  // The name is checked together with its extension, as they form one path element.
  if (!IsPathElement(plan.destSize) || !IsPathElement(name + plan.ext)) return {};
  return platform::CleanJoin({icon_dir, "hicolor", plan.destSize, "apps", name + plan.ext});
}

std::string copyIcon(const Tree& tree, const copyPlan& plan, const std::string& icon_dir, const std::string& name) {
  const std::string dest = iconPath(icon_dir, plan, name);
  if (dest.empty()) return {};
  const std::string dir = platform::CleanJoin({icon_dir, "hicolor", plan.destSize, "apps"});
  if (!platform::MakeDirectories(dir, 0755)) return {};
  // The source is read before anything is written, so a failed read leaves an icon already at the
  // destination as it was.
  auto content = tree.ReadFile(plan.src, kMaxIconBytes);
  if (!content) return {};
  if (!platform::WriteFileAtomic(dest, *content, 0644)) return {};
  return dest;
}

}  // namespace appimage
