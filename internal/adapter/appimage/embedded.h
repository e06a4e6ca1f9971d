// Metadata an AppImage carries: the update information in its ".upd_info"
// ELF section, and an AppStream metainfo file with an icon in its tree.
// Missing or unreadable metadata yields nothing, never an error.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/appimage/tree.h"
#include "internal/adapter/appstream/component.h"
#include "pkg/storeapi/records.h"

namespace appimage {

// The update information found in a text: the first "gh-releases-zsync|..."
// form ending in ".zsync", else the first "zsync|http(s)://....zsync",
// trimmed; empty when there is neither.
std::string matchUpdateInfo(std::string_view text);

// The update information of the AppImage at `path`, read from the ELF
// section directly (its strings joined by spaces); empty when there is none.
std::string readEmbeddedUpdateInfo(const std::string& path);

struct extractedAppStream {
  std::string Summary;      // first paragraph, at most 200 bytes plus "…"
  std::string Description;  // summary, blank line, description
  std::string IconAbsPath;  // icon file inside the tree; empty when none was found
  std::optional<storeapi::AppStream> AppStream;
};

// Where the metainfo file may lie, relative to the tree's top, in the order
// searched.
inline constexpr std::array<std::string_view, 2> kMetainfoDirs = {"usr/share/metainfo", "usr/share/appdata"};

// The endings of a metainfo file's name, in the order preferred.
inline constexpr std::array<std::string_view, 2> kMetainfoSuffixes = {".metainfo.xml", ".appdata.xml"};

// The metainfo file in `dir`: the first non-directory entry in name order
// ending in ".metainfo.xml", else in ".appdata.xml"; empty when none.
std::string findMetainfoFile(const Tree& tree, const std::string& dir);

// The summary and the description joined by a blank line when both are there
// and differ, else whichever is not empty.
std::string joinSummaryDescription(const appstream::Component& component);

// The file names an icon of the component may have: its icon's address or
// stock name, its id, the id with ".png" and ".svg", and the last path
// element of each.
std::vector<std::string> embeddedIconNames(const appstream::Component& component);

// The image file (isImageFile) that the component names, searched in the
// tree's hicolor theme, its pixmaps and its top; empty when none is found.
std::string resolveEmbeddedIcon(const Tree& tree, const appstream::Component& component);

// The first component of the tree's metainfo file, or nothing.
std::optional<appstream::Component> readEmbeddedComponent(const Tree& tree);

// The metadata of the unpacked tree, or nothing.
std::optional<extractedAppStream> extractEmbeddedAppStream(const Tree& tree);

}  // namespace appimage
