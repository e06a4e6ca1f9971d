/*
 * Finds an app's icons by turning each size directory's name into a size and file ending, building
 * the path the icon would have there and checking that it exists. The hits are gathered as URLs in
 * a map keyed by size, whose last entry is the largest. Directories that cannot be read just yield
 * no icons; no error is reported.
 */
#include "internal/adapter/flatpak/disk_icons.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <vector>

#include "internal/adapter/flatpak/path_element.h"

namespace flatpak {

namespace {

// A whole decimal number with an optional sign, nothing else.
std::optional<int64_t> WholeNumber(std::string_view text) {
  // from_chars accepts a minus sign but no plus, so one plus is removed here and a second one is
  // refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.starts_with('+')) return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Leftover characters as in "64a" and numbers too large for the type are both refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<IconSlot> iconSlotSize(std::string_view dir_name) {
  if (dir_name == "scalable") return IconSlot{512, ".svg"};
  const std::size_t x = dir_name.find('x');
  if (x == std::string_view::npos || x == 0) return std::nullopt;
  // Only the part before the first "x" is read, so "64x64@2" gives 64.
  const auto size = WholeNumber(dir_name.substr(0, x));
  if (!size || *size <= 0) return std::nullopt;
  return IconSlot{*size, ".png"};
}

void collectHicolorIcons(const std::string& theme_dir, const std::string& app_id,
                         std::map<int64_t, std::string>& icons) {
  std::error_code ec;
  std::vector<std::string> names;
  // A missing theme directory sets the error code, and the loop ends before its first pass.
  for (std::filesystem::directory_iterator it(theme_dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A link to a directory does not count as a size directory.
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || it->is_symlink(type_ec)) continue;
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified, and the first hit for a size is kept. Sorting makes the result
  // repeatable: "64x64" comes before "64x64@2", and "512x512" before "scalable".
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const auto slot = iconSlotSize(name);
    if (!slot || icons.contains(slot->size)) continue;
    const std::string path = theme_dir + "/" + name + "/apps/" + app_id + slot->ending;
    struct stat info;
    // stat follows links, so a linked icon counts only if its target exists.
    if (::stat(path.c_str(), &info) == 0) icons[slot->size] = "file://" + path;
  }
}

std::optional<DiskIcons> diskIcons(const std::string& installation_dir, const std::string& app_id) {
  if (!IsPathElement(app_id)) return std::nullopt;
  std::map<int64_t, std::string> icons;
  collectHicolorIcons(installation_dir + "/exports/share/icons/hicolor", app_id, icons);
  // The app's own files are tried only when the exports gave nothing; the two are never mixed.
  if (icons.empty()) {
    collectHicolorIcons(installation_dir + "/app/" + app_id + "/current/active/files/share/icons/hicolor", app_id,
                        icons);
  }
  if (icons.empty()) return std::nullopt;
  // Braced initialisers run left to right, so the largest icon's URL is copied before the map is
  // moved away.
  return DiskIcons{icons.rbegin()->second, std::move(icons)};
}

}  // namespace flatpak
