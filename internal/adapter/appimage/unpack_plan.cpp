/*
 * Chooses paths from an image listing and queues them for unpacking within a budget. AddMetadata
 * and AddIcons only decide which names are wanted; both end in Add, which follows the links,
 * checks the budget and takes a file together with its links or takes nothing. The set of chosen
 * paths and the two byte counters last as long as the plan, so a later pass neither queues a path
 * twice nor gets a fresh budget. TakeNew empties just the queue.
 */
#include "internal/adapter/appimage/unpack_plan.h"

#include <algorithm>
#include <utility>

#include "internal/adapter/appimage/desktop_entry.h"
#include "internal/adapter/appimage/embedded.h"
#include "internal/adapter/appimage/icons.h"
#include "internal/adapter/appimage/names.h"

namespace appimage {

void UnpackPlan::Add(const std::string& path, std::vector<std::string> links) {
  const std::optional<std::string> file = listing_.Resolve(path, links);
  if (!file) return;
  const ImageListing::Entry* entry = listing_.Find(*file);
  if (entry == nullptr || entry->type != ImageListing::Type::kFile) return;

  std::vector<std::string> added;
  // Links can repeat, within this list or from an earlier file reached through the same folder;
  // each is queued and charged once.
  for (const std::string& p : links) {
    if (!chosen_.contains(p) && std::find(added.begin(), added.end(), p) == added.end()) added.push_back(p);
  }
  const bool new_file = !chosen_.contains(*file);
  if (new_file) added.push_back(*file);
  std::size_t path_bytes = 0;
  for (const std::string& p : added) path_bytes += p.size() + 1;
  // A file already chosen through another link costs no more bytes, just the paths of the new
  // links.
  const std::uint64_t bytes = new_file ? entry->size : 0;
  // The totals never pass the budget, so these differences can't wrap. Comparing with what is left
  // also avoids overflow in a sum: with 90 of 100 bytes used, a size of 20 fails as 20 > 10.
  if (entry->size > budget_.file_bytes || bytes > budget_.bytes - bytes_ ||
      added.size() > budget_.entries - chosen_.size() || path_bytes > budget_.path_bytes - path_bytes_) {
    return;
  }
  bytes_ += bytes;
  path_bytes_ += path_bytes;
  for (std::string& p : added) {
    chosen_.insert(p);
    new_.push_back(std::move(p));
  }
}

template <typename Wanted>
void UnpackPlan::AddFrom(const std::string& dir, std::vector<std::string> links, const Wanted& wanted) {
  const std::optional<std::string> real = listing_.Resolve(dir, links);
  if (!real) return;
  const ImageListing::Entry* entry = listing_.Find(*real);
  if (entry == nullptr || entry->type != ImageListing::Type::kDirectory) return;
  for (const std::string& child : listing_.Children(*real)) {
    // Add takes its own copy of the links, so one child's links don't end up with its siblings.
    if (wanted(BaseName(child))) Add(child, links);
  }
}

void UnpackPlan::AddMetadata() {
  for (std::string_view dir : kDesktopEntryDirs) {
    AddFrom(std::string(dir), {}, [](std::string_view name) { return name.ends_with(".desktop"); });
  }
  for (std::string_view dir : kMetainfoDirs) {
    AddFrom(std::string(dir), {}, [](std::string_view name) {
      return std::any_of(kMetainfoSuffixes.begin(), kMetainfoSuffixes.end(),
                         [&](std::string_view suffix) { return name.ends_with(suffix); });
    });
  }
}

void UnpackPlan::AddIcons(const std::string& icon_name, const std::vector<std::string>& appstream_icon_names) {
  if (!icon_name.empty()) {
    // The size folders of the theme, each with its "apps" folder.
    std::vector<std::string> links;
    if (const std::optional<std::string> theme = listing_.Resolve(std::string(kHicolorDir), links)) {
      for (const std::string& size : listing_.Children(*theme)) {
        const ImageListing::Entry* entry = listing_.Find(size);
        if (entry == nullptr || entry->type != ImageListing::Type::kDirectory) continue;
        AddFrom(size + "/apps", links, [&](std::string_view name) { return isThemeIcon(name, icon_name); });
      }
    }
    for (const std::string& name : fallbackIconNames(icon_name)) Add(name, {});
  }
  // The AppStream icon is searched by name through the whole tree, links to
  // folders not followed: any entry of the listing so named.
  std::vector<std::string_view> names;
  for (const std::string& name : appstream_icon_names) {
    // A name with a slash could never equal the base name compared below.
    if (hasImageExtension(name) && name.find('/') == std::string::npos) names.push_back(name);
  }
  if (names.empty()) return;
  for (const auto& [path, entry] : listing_.entries()) {
    if (std::find(names.begin(), names.end(), BaseName(path)) != names.end()) Add(path, {});
  }
}

std::vector<std::string> UnpackPlan::TakeNew() { return std::exchange(new_, {}); }

}  // namespace appimage
