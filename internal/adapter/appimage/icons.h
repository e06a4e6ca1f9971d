// Copying an app's icons out of its unpacked tree into the scope's icon theme.
#pragma once

#include <string>
#include <vector>

#include "internal/adapter/appimage/tree.h"

namespace appimage {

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
