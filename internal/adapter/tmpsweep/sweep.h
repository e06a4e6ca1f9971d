// Clears stale entries out of the daemon's private temporary directory.
//
// Under systemd with PrivateTmp the daemon has a "/tmp" (and a "/var/tmp")
// of its own, which nobody else cleans while the daemon runs. Every entry last
// modified at least 15 minutes ago goes, whoever made it, but only from a
// directory that lies on such a private mount: a shared "/tmp", or a TMPDIR
// elsewhere, is never touched. Symbolic links are removed, never followed, and the sweep never
// leaves the file system of the private mount.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/user_dirs.h"
#include "pkg/base/logger.h"

namespace tmpsweep {

inline constexpr std::string_view kMountInfoPath = "/proc/self/mountinfo";
inline constexpr std::string_view kTmpDir = "/tmp";
inline constexpr std::chrono::seconds kMinimumAge{900};

using platform::Getenv;
using platform::ProcessGetenv;

struct Options {
  // The mount table to read.
  std::string mountinfo_path = std::string(kMountInfoPath);
  // The mount point that must be the private mount, and the directory swept
  // when TMPDIR is unset or empty.
  std::string tmp_dir = std::string(kTmpDir);
  Getenv getenv = ProcessGetenv;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// Sweeps the temporary directory (TMPDIR, else "/tmp") when the daemon runs
// with a private "/tmp" and the directory lies on one of its private mounts. Reports nothing to the caller: a failed removal is
// logged at warn level as "tmp sweep" with "entry" and "error", and the number
// removed, when any, at info level as "swept private tmp" with "removed".
// `logger` may be null. Safe to run on several threads at once.
void Sweep(const base::Logger* logger, const Options& options = Options());

// Removes the entries of `dir` last modified at least kMinimumAge before
// `now`; returns how many went. Used by Sweep once the directory is known to
// be private.
int SweepDirectory(const std::string& dir, std::chrono::system_clock::time_point now, const base::Logger* logger);

}  // namespace tmpsweep
