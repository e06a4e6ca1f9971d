// Writing files so that no reader ever sees half of one.
//
// WriteFileAtomic writes the new content to a temporary file of its own in the
// same directory ("<name>.tmp-XXXXXX"), flushes it to disk and renames it over
// the target. Writers of one path in this process take turns, so two saves
// never mix their content; a reader sees either the old file or the new one.
// A writer holds a lock on its temporary file while it exists, so temporary
// files that a crashed writer left behind are told apart and removed by the
// next write of the same path.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace platform {

// What replacing a file does with the mode and owner of the one it replaces.
enum class ExistingFile {
  kTakeNewMode,       // the new file gets `mode` and the writer's owner
  kKeepModeAndOwner,  // it keeps the old file's mode, and its owner where the writer may set it
};

// Replaces the file at `path` with `contents`, file mode `mode` (exactly, not
// reduced by the umask). Failures:
//   "write <temporary path>: <cause>"          creating, writing or flushing the temporary file
//   "rename <temporary path> -> <path>: <cause>" moving it into place
// On failure the temporary file is removed and the earlier file stays untouched.
base::Result<void> WriteFileAtomic(const std::string& path, std::string_view contents, mode_t mode,
                                   ExistingFile existing = ExistingFile::kTakeNewMode);

// Removes the file at `path`, in turn with the writers of that path, so that
// a removal and a write never overlap. True when it existed, false when there
// was nothing to remove; the error is the cause alone.
base::Result<bool> RemoveFileInTurn(const std::string& path);

// Removes the temporary files that a crashed writer of `path` left behind
// ("<name>.tmp-XXXXXX" that no writer holds), in turn with the writers of
// that path.
void RemoveLeftoverTemporaries(const std::string& path);

// Flushes the file at `path` to disk when it is a regular file (anything
// else is left alone). The error is the cause alone.
base::Result<void> SyncFile(const std::string& path);

// Flushes the directory `dir`, so that the renames, creations and removals of
// its entries are on disk. The error is the cause alone.
base::Result<void> SyncDirectory(const std::string& dir);

// Creates `dir` and its missing parents with `mode` (reduced by the umask, like
// mkdir). An existing directory is success. The error is the cause alone
// ("permission denied", "not a directory"); callers add their own context.
base::Result<void> MakeDirectories(const std::string& dir, mode_t mode);

// The text of an errno value as the daemons print it: the C library's text
// with a lower-case first letter ("no such file or directory").
std::string SystemErrorText(int errno_value);

}  // namespace platform
