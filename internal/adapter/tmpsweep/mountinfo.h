// The mount table as the kernel writes it in "/proc/self/mountinfo".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tmpsweep {

struct MountEntry {
  std::string root;         // fourth field: the mount's root within its file system
  std::string mount_point;  // fifth field, with the kernel's octal escapes ("\040") undone
};

// One entry per line with at least five fields; fields are separated by runs
// of white space, lines by line feeds (a last line without one counts too).
std::vector<MountEntry> ParseMountInfo(std::string_view text);

// Whether `mount_point` is a private temporary mount that systemd made for the
// daemon (its root names a "systemd-private-" directory).
bool IsPrivateMount(const std::vector<MountEntry>& mounts, std::string_view mount_point);

// Whether the directory at `canonical_dir` (an absolute path without symbolic
// links) lies on one of the private temporary mounts that systemd made for the
// daemon ("/tmp", "/var/tmp"), and not on some other mount below or beside it.
bool LiesOnPrivateMount(const std::vector<MountEntry>& mounts, std::string_view canonical_dir);

}  // namespace tmpsweep
