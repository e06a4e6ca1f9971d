// Removing one entry of a directory with everything below it, without ever
// following a symbolic link or entering another file system.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace tmpsweep {

// The names in the open directory `fd`, "." and ".." left out; `fd` stays
// open. `shown_path` names the directory in failure texts.
base::Result<std::vector<std::string>> ListNames(int fd, const std::string& shown_path);

// Removes the entry `name` of the open directory `parent_fd` and, when it is a
// directory, everything below it. Symbolic links are removed, never followed.
// A directory on another device than `device` (a mount point) is left in
// place, and so are the directories above it. An entry that is already gone
// counts as removed. `shown_path` names the entry in failure texts.
base::Result<void> RemoveTree(int parent_fd, const std::string& name, dev_t device, const std::string& shown_path);

}  // namespace tmpsweep
