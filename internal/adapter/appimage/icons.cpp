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
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : name.substr(dot);
}

}  // namespace

std::vector<copyPlan> planIcons(const Tree& tree, const std::string& icon_name) {
  std::vector<copyPlan> plans;
  if (!IsPathElement(icon_name) || tree.root().empty()) return plans;

  // Sizes in name order; a file linked from two names is copied once per size.
  std::vector<std::pair<std::string, std::string>> seen;  // resolved source, size
  for (const Tree::Entry& size : tree.List(tree.root() + "/usr/share/icons/hicolor")) {
    if (size.kind != Tree::Kind::kDirectory) continue;
    for (const Tree::Entry& file : tree.List(size.path + "/apps")) {
      if (file.kind != Tree::Kind::kFile) continue;
      const std::size_t dot = file.name.rfind('.');
      if (dot == std::string::npos) continue;
      const std::string ext = file.name.substr(dot);
      const std::string lower = base::ToLower(ext);
      if (lower != ".png" && lower != ".svg" && lower != ".svgz") continue;
      if (file.name.substr(0, dot) != icon_name) continue;
      std::pair<std::string, std::string> key{tree.Resolve(file.path).value_or(file.path), size.name};
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(std::move(key));
      plans.push_back(copyPlan{file.path, size.name, ext});
    }
  }
  if (!plans.empty()) return plans;

  for (const std::string& candidate : {icon_name + ".png", icon_name + ".svg", std::string(".DirIcon")}) {
    const std::string path = tree.root() + "/" + candidate;
    if (!tree.IsFile(path)) continue;
    std::string ext = base::ToLower(Extension(candidate));
    const bool vector = ext == ".svg" || ext == ".svgz";
    if (candidate == ".DirIcon") ext = ".png";
    plans.push_back(copyPlan{path, vector ? "scalable" : "256x256", ext});
    break;
  }
  return plans;
}

std::string iconPath(const std::string& icon_dir, const copyPlan& plan, const std::string& name) {
  if (!IsPathElement(plan.destSize) || !IsPathElement(name + plan.ext)) return {};
  return platform::CleanJoin({icon_dir, "hicolor", plan.destSize, "apps", name + plan.ext});
}

std::string copyIcon(const Tree& tree, const copyPlan& plan, const std::string& icon_dir, const std::string& name) {
  const std::string dest = iconPath(icon_dir, plan, name);
  if (dest.empty()) return {};
  const std::string dir = platform::CleanJoin({icon_dir, "hicolor", plan.destSize, "apps"});
  if (!platform::MakeDirectories(dir, 0755)) return {};
  auto content = tree.ReadFile(plan.src, kMaxIconBytes);
  if (!content) return {};
  if (!platform::WriteFileAtomic(dest, *content, 0644)) return {};
  return dest;
}

}  // namespace appimage
