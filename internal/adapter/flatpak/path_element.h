// Names that come from outside (app ids) are joined into installation paths
// only when they are one plain path element.
#pragma once

#include <string_view>

namespace flatpak {

// Not empty, not "." or "..", and without "/" or NUL.
inline bool IsPathElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace flatpak
