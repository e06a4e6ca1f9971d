// Copying an app's icons out of its unpacked tree into the scope's icon theme.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/appimage/tree.h"

namespace appimage {

// Whether `name` ends in an image extension: ".png", ".svg", ".svgz" or
// ".xpm", in any case.
bool hasImageExtension(std::string_view name);

// Whether a file named `name` whose first bytes are `head` is an image: an
// image extension, and content of that kind (the PNG signature, XML or SVG
// text, gzip data for ".svgz", the XPM comment).
bool looksLikeImage(std::string_view name, std::string_view head);

// looksLikeImage of the regular file at `path` inside the tree.
bool isImageFile(const Tree& tree, const std::string& path);

// Where the tree's icon theme lies, relative to its top.
inline constexpr std::string_view kHicolorDir = "usr/share/icons/hicolor";

// Whether `file_name`, found in an "apps" folder of the hicolor theme, is
// the icon `icon_name`: the name followed by ".png", ".svg" or ".svgz" (any
// case of the extension).
bool isThemeIcon(std::string_view file_name, std::string_view icon_name);

// The files at the tree's top that stand in for a missing theme icon, in the
// order they are tried: <icon>.png, <icon>.svg, .DirIcon.
std::vector<std::string> fallbackIconNames(const std::string& icon_name);

// One icon file to copy.
struct copyPlan {
  std::string src;       // inside the unpacked tree
  std::string destSize;  // size directory: "256x256", "scalable", ...
  std::string ext;       // written after the icon name, dot included
};

// The icons named `icon_name` in the tree's hicolor theme (".png", ".svg",
// ".svgz" in every size directory), else the first of <icon>.png, <icon>.svg
// and .DirIcon at the tree's top. Nothing for an empty or unsafe name.
std::vector<copyPlan> planIcons(const Tree& tree, const std::string& icon_name);

// Where `plan` is copied as `name`: <icon_dir>/hicolor/<size>/apps/<name><ext>;
// empty when the size or file name is no plain path element.
std::string iconPath(const std::string& icon_dir, const copyPlan& plan, const std::string& name);

// Copies `plan` to its iconPath, mode 0644; the written path, or empty when
// the copy failed.
std::string copyIcon(const Tree& tree, const copyPlan& plan, const std::string& icon_dir, const std::string& name);

// An icon file written, and the file of the unpacked tree it came from.
struct installedIcon {
  std::string src;
  std::string path;
};

}  // namespace appimage
