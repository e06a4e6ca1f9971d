// Reading and rewriting the desktop entry that an AppImage brings.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/adapter/appimage/tree.h"

namespace appimage {

// Where an AppImage's desktop entry may lie, relative to the tree's top.
inline constexpr std::array<std::string_view, 2> kDesktopEntryDirs = {"", "usr/share/applications"};

// The desktop entry of the unpacked tree: the first non-directory ending in
// ".desktop" at its top, else in usr/share/applications; empty when none.
// Entries that are not regular files inside the tree are passed over.
std::string findDesktopFile(const Tree& tree);

// Keys are read from the "[Desktop Entry]" group (the lines before any group
// when it has no header) as a launcher reads them: blanks around the key and
// "=" do not count, and of repeated keys the last one holds.
//
// Lines end at line feeds alone. What the format allows in no line is dropped
// from every line before it is read or copied: control characters but a tab
// and the carriage return of a CRLF line end, and line and paragraph
// separators. So no value read or written holds a line end that another
// reader might see.
//
// The "Icon" value without a trailing image extension (".png", ".svg",
// ".svgz", ".xpm", any case).
std::string desktopIconName(std::string_view entry);
// The "Name" value (not a localized one).
std::string desktopDisplayName(std::string_view entry);
// The "X-AppImage-Version" value.
std::string desktopVersion(std::string_view entry);

// `path` as one argument of an "Exec=" value: quoted when it holds a reserved
// character, "%" doubled, then escaped as a desktop-entry string.
std::string QuoteExecArgument(std::string_view path);
// `text` escaped as a desktop-entry string value (backslash, line breaks, tab).
std::string EscapeDesktopString(std::string_view text);

// The entry with each group's Exec launching the AppImage at `final_path`
// (the field codes after it kept) and its TryExec pointing at it, each once
// per group where the group had one; repeated, localized and otherwise
// suffixed Exec and TryExec keys are dropped, keys being compared as in the
// readers above. The main group gets "TryExec=" when the entry launches
// anything and "StartupWMClass=" when missing, at its end.
std::string rewriteExec(std::string_view entry, const std::string& final_path, const std::string& app_name);

}  // namespace appimage
