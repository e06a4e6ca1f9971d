// Which entries of an AppImage's image to unpack: the files the integration
// reads, found in the listing of the image the way the integration looks for
// them in the unpacked tree, with every link on the way, within a budget of
// bytes and entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "internal/adapter/appimage/image_listing.h"

namespace appimage {

struct UnpackBudget {
  std::uint64_t bytes;       // of all files together
  std::uint64_t file_bytes;  // of one file
  std::size_t entries;       // files and links
  std::size_t path_bytes;    // of all paths together, as they go on the tool's command line
};

class UnpackPlan {
 public:
  UnpackPlan(const ImageListing& listing, UnpackBudget budget) : listing_(listing), budget_(budget) {}

  // The desktop entries and the metainfo files.
  void AddMetadata();
  // The icons of the icon name given by the desktop entry (theme icons and
  // the fallbacks at the top) and the image files named like the AppStream
  // icon, anywhere in the image.
  void AddIcons(const std::string& icon_name, const std::vector<std::string>& appstream_icon_names);

  // The paths added since the last call, files and links, in the order added.
  std::vector<std::string> TakeNew();

 private:
  // The entries right in the directory `dir` (reached through `links`)
  // whose names pass `wanted`.
  template <typename Wanted>
  void AddFrom(const std::string& dir, std::vector<std::string> links, const Wanted& wanted);
  // `path`, when it leads to a regular file within the budget, with the
  // links it passes and `links`.
  void Add(const std::string& path, std::vector<std::string> links);

  const ImageListing& listing_;
  const UnpackBudget budget_;
  std::set<std::string> chosen_;
  std::vector<std::string> new_;
  std::uint64_t bytes_ = 0;
  std::size_t path_bytes_ = 0;
};

}  // namespace appimage
