/*
 * Scans the given directories one after another and gathers matching names in one ordered set,
 * which drops repeats and sorts them before they are copied into the result.
 */
#include "internal/desktop/desktop_ids.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <string_view>

namespace desktop {
namespace {

constexpr std::string_view kSuffix = ".desktop";

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Whether the entry is a directory, without following a symbolic link.
bool IsDirectory(DIR* dir, const dirent& entry) {
  // Some file systems report no type in the directory entry; only then is the extra stat call
  // made.
  if (entry.d_type != DT_UNKNOWN) return entry.d_type == DT_DIR;
  struct stat st {};
  // An entry whose stat fails counts as not a directory, so its name stays in the result.
  if (::fstatat(::dirfd(dir), entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> IDsIn(const std::vector<std::string>& dirs) {
  std::set<std::string> ids;  // sorted by bytes, each once
  for (const std::string& path : dirs) {
    std::unique_ptr<DIR, CloseDir> dir(::opendir(path.c_str()));
    if (!dir) continue;
    while (const dirent* entry = ::readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (!name.ends_with(kSuffix) || IsDirectory(dir.get(), *entry)) continue;
      ids.emplace(name);
    }
  }
  return {ids.begin(), ids.end()};
}

}  // namespace desktop
