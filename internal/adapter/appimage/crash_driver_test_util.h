// What the crash driver and its test agree on.
#pragma once

#include <string>

#include "internal/adapter/appimage/paths.h"

namespace appimage::testutil {

// The driver's exit status when it ended itself at a crash point.
inline constexpr int kCrashed = 86;

// The scope's directories under `root`.
inline ScopePaths CrashPaths(const std::string& root) {
  return ScopePaths{root + "/apps", root + "/share/applications", root + "/share/icons", root + "/bin"};
}

}  // namespace appimage::testutil
