/*
 * Removes old entries from the temporary directory, but only after the mount table has shown it to
 * be private. Sweep goes through its checks in order and returns silently at the first that fails,
 * before anything is touched. SweepDirectory makes no such check itself: it opens the directory it
 * is given, judges each direct entry by age and hands the old ones to RemoveTree with all their
 * contents.
 */
#include "internal/adapter/tmpsweep/sweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "internal/adapter/tmpsweep/mountinfo.h"
#include "internal/adapter/tmpsweep/remove_tree.h"

namespace tmpsweep {
namespace {

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // Reading to the end needs no file size, which files under "/proc" report as zero.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

// The absolute path of `dir` with every symbolic link resolved.
std::optional<std::string> Canonical(const std::string& dir) {
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

std::chrono::system_clock::time_point ModifiedAt(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

void Sweep(const base::Logger* logger, const Options& options) {
  std::optional<std::string> table = ReadFile(options.mountinfo_path);
  if (!table) return;
  std::vector<MountEntry> mounts = ParseMountInfo(*table);
  if (!IsPrivateMount(mounts, options.tmp_dir)) return;

  std::string dir = options.getenv("TMPDIR");
  if (dir.empty()) dir = options.tmp_dir;
  std::optional<std::string> canonical = Canonical(dir);
  // The resolved path is both judged and swept, so a link inside the private mount that leads out
  // of it is refused.
  if (!canonical || !LiesOnPrivateMount(mounts, *canonical)) return;
  SweepDirectory(*canonical, options.now(), logger);
}

int SweepDirectory(const std::string& dir, std::chrono::system_clock::time_point now, const base::Logger* logger) {
  // The path is already resolved; if its last part has become a link since, the open fails and
  // nothing is swept.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return 0;
  struct stat dir_stat {};
  base::Result<std::vector<std::string>> names =
      ::fstat(dir_fd, &dir_stat) == 0 ? ListNames(dir_fd, dir) : base::Fail("stat " + dir);
  if (!names) {
    ::close(dir_fd);
    return 0;
  }
  // Sorting makes the order of removals and warnings independent of the order in which the
  // directory is read.
  std::sort(names->begin(), names->end());

  int removed = 0;
  for (const std::string& name : *names) {
    struct stat st {};
    // The entry's own time: a symbolic link's, not its target's.
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // An age of exactly 900 seconds goes and 899 stays. A time in the future gives a negative age,
    // so that entry stays too.
    if (now - ModifiedAt(st) < kMinimumAge) continue;
    base::Result<void> gone = RemoveTree(dir_fd, name, dir_stat.st_dev, dir + "/" + name);
    if (gone) {
      // An entry that another sweep removes after the status call above counts here as well, as
      // RemoveTree reports success for it.
      ++removed;
    } else if (logger != nullptr) {
      logger->Warn("tmp sweep", {{"entry", name}, {"error", gone.error()}});
    }
  }
  ::close(dir_fd);
  if (removed > 0 && logger != nullptr) logger->Info("swept private tmp", {{"removed", removed}});
  return removed;
}

}  // namespace tmpsweep
