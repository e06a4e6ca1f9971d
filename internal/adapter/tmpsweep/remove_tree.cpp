/*
 * Deletes a directory entry depth first, reaching each child by its name relative to the open
 * descriptor of its parent; the full path serves failure texts alone. RemoveTree unlinks whatever
 * is no directory; a directory it opens, lists with ListNames, empties by calling itself for each
 * name, and removes last. The caller's device number is handed down unchanged, so every level is
 * held to the same file system.
 */
#include "internal/adapter/tmpsweep/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "internal/platform/atomic_file.h"

namespace tmpsweep {
namespace {

base::Error Failure(std::string_view step, const std::string& shown_path, int errno_value) {
  return base::Error(std::string(step) + " " + shown_path + ": " + platform::SystemErrorText(errno_value));
}

}  // namespace

// The copy shares its read position with `fd`, so the listing counts on a freshly opened
// descriptor; a second call on it would start at the end.
base::Result<std::vector<std::string>> ListNames(int fd, const std::string& shown_path) {
  // fdopendir takes over the descriptor it is given: give it a copy.
  int own = ::dup(fd);
  DIR* dir = own < 0 ? nullptr : ::fdopendir(own);
  if (dir == nullptr) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    if (own >= 0) ::close(own);
    return base::Fail(Failure("open", shown_path, err));
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
  // cleared before every call.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  int err = errno;
  ::closedir(dir);
  if (err != 0) return base::Fail(Failure("readdir", shown_path, err));
  return names;
}

base::Result<void> RemoveTree(int parent_fd, const std::string& name, dev_t device, const std::string& shown_path) {
  struct stat st {};
  if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(Failure("lstat", shown_path, errno));
  }
  // The status was taken without following links, so a link to a directory is unlinked here as a
  // link.
  if (!S_ISDIR(st.st_mode)) {
    // ENOENT means that someone else removed the entry since the look at it, which is the result
    // wanted.
    if (::unlinkat(parent_fd, name.c_str(), 0) == 0 || errno == ENOENT) return base::Ok();
    return base::Fail(Failure("unlinkat", shown_path, errno));
  }
  if (st.st_dev != device) return base::Fail("remove " + shown_path + ": a mount point of another file system");

  // O_NOFOLLOW makes the open fail if a symbolic link has taken the name in the meantime.
  int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Fail(Failure("open", shown_path, errno));
  }
  // What was opened must be what was looked at, not something swapped in since.
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    ::close(fd);
    return base::Fail("remove " + shown_path + ": replaced while being removed");
  }
  base::Result<std::vector<std::string>> names = ListNames(fd, shown_path);
  std::optional<base::Error> first_failure;
  if (!names) {
    first_failure = names.error();
  } else {
    // Go on past a failure, so as much as possible goes; report the first.
    for (const std::string& child : *names) {
      auto removed = RemoveTree(fd, child, device, shown_path + "/" + child);
      if (!removed && !first_failure) first_failure = removed.error();
    }
  }
  ::close(fd);
  // Something is still inside after a failure, so removing the directory isn't tried and the first
  // cause is reported.
  if (first_failure) return base::Fail(*first_failure);

  if (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return base::Ok();
  return base::Fail(Failure("unlinkat", shown_path, errno));
}

}  // namespace tmpsweep
