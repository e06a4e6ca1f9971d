// Icons of installed apps, found in the hicolor theme directories of a
// Flatpak installation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace flatpak {

struct IconSlot {
  int64_t size = 0;
  std::string ending;  // ".png" or ".svg"
};

// The pixel size of a hicolor size directory: "scalable" is 512 (".svg");
// "64x64" and its scaled variants such as "64x64@2" are 64 (".png").
std::optional<IconSlot> iconSlotSize(std::string_view dir_name);

// Adds "file://" URLs of the app's icons in one hicolor theme directory to
// `icons`, by size; a size already present is kept. Size directories are
// visited in name order; links to directories are passed over.
void collectHicolorIcons(const std::string& theme_dir, const std::string& app_id,
                         std::map<int64_t, std::string>& icons);

struct DiskIcons {
  std::string best;                       // the URL of the largest icon
  std::map<int64_t, std::string> by_size;
};

// The app's installed icons: the exported ones of the installation, else
// those inside the app's own files; nothing when there are none.
std::optional<DiskIcons> diskIcons(const std::string& installation_dir, const std::string& app_id);

}  // namespace flatpak
