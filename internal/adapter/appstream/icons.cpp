// The icon of a component: cached files of the catalogue, remote URLs and
// stock names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/adapter/appstream/component.h"
#include "internal/adapter/appstream/icon_lookup.h"

namespace appstream {
namespace {

// An icon name from a catalogue names one file of the size folder; anything
// that could climb out of the icon directory is not looked for.
bool IsPlainFileName(std::string_view name) {
  // A slash or ".." could lead out of the size folder. A NUL would make stat() see a shorter name
  // than the listing and the URL do, since c_str() ends there for the system call.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string SizeFolder(int64_t width, int64_t height) {
  return std::to_string(width) + 'x' + std::to_string(height);
}

std::string cachedIconURL(std::string_view icon_base, std::string_view folder, std::string_view name) {
  std::string url = "file://";
  url += icon_base;
  url += '/';
  url += folder;
  url += '/';
  url += name;
  return url;
}

}  // namespace

bool DiskIconFiles::Exists(std::string_view size_folder, std::string_view file) const {
  std::string path(base_);
  path += '/';
  path += size_folder;
  path += '/';
  path += file;
  for (const auto& [seen, exists] : seen_) {
    // The first answer for a path, found or not, is repeated as long as this object lives, even if
    // the disk changes meanwhile. The const method writes to seen_ without a lock, so one object
    // must not be shared between threads.
    if (seen == path) return exists;
  }
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  // The path is moved only after stat() has read it; the result sits in its own variable for that
  // reason.
  seen_.emplace_back(std::move(path), exists);
  return exists;
}

IconDirectoryListing IconDirectoryListing::Read(const std::string& icon_base) {
  IconDirectoryListing listing;
  DIR* base = ::opendir(icon_base.c_str());
  if (base == nullptr) return listing;
  while (const dirent* folder = ::readdir(base)) {
    const std::string_view folder_name = folder->d_name;
    if (folder_name == "." || folder_name == "..") continue;
    const int folder_fd = ::openat(::dirfd(base), folder->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) continue;  // not a directory, or unreadable
    // On success the stream owns folder_fd and closedir() closes it; on failure the descriptor is
    // still ours and must be closed by hand. The fstatat() below may use it while the stream is
    // open.
    DIR* files = ::fdopendir(folder_fd);
    if (files == nullptr) {
      ::close(folder_fd);
      continue;
    }
    // The key is made before any file is read, so an empty folder is listed too and counts when
    // two listings are compared.
    Names& names = listing.folders_[std::string(folder_name)];
    while (const dirent* f = ::readdir(files)) {
      const std::string_view name = f->d_name;
      if (name == "." || name == "..") continue;
      // A link counts when its target exists, as a check of the path would say.
      struct stat st;
      // Other types are taken from readdir() without a further system call. DT_UNKNOWN, which some
      // filesystems report for every entry, could hide a link and so gets the same check.
      if (f->d_type == DT_LNK || f->d_type == DT_UNKNOWN) {
        if (::fstatat(folder_fd, f->d_name, &st, 0) != 0) continue;
      }
      names.emplace(name);
    }
    ::closedir(files);
  }
  ::closedir(base);
  return listing;
}

namespace {

// One integer lets stamps be compared field by field: 2 s and 5 ns become 2'000'000'005.
std::int64_t Nanoseconds(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

IconDirectoryStamp::Entry StampOf(std::string name, const struct stat& st) {
  return {std::move(name), static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
}

}  // namespace

IconDirectoryStamp IconDirectoryStamp::Take(const std::string& icon_base) {
  IconDirectoryStamp stamp;
  DIR* base = ::opendir(icon_base.c_str());
  if (base == nullptr) return stamp;
  struct stat st;
  if (::fstat(::dirfd(base), &st) == 0) stamp.entries.push_back(StampOf("", st));
  while (const dirent* folder = ::readdir(base)) {
    const std::string_view name = folder->d_name;
    if (name == "." || name == "..") continue;
    // Flag 0 follows links, so a linked folder is stamped by the times of its target. An entry
    // that fails the call is left out, which itself alters the stamp.
    if (::fstatat(::dirfd(base), folder->d_name, &st, 0) == 0) stamp.entries.push_back(StampOf(std::string(name), st));
  }
  ::closedir(base);
  // readdir() promises no order, while stamps are compared entry by entry; without the sort an
  // unchanged directory could look changed. The directory itself, named "", sorts first.
  std::sort(stamp.entries.begin(), stamp.entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return stamp;
}

// The transparent hash and equal_to<> let both lookups take the views as they are, without
// building strings.
bool IconDirectoryListing::Exists(std::string_view size_folder, std::string_view file) const {
  auto folder = folders_.find(size_folder);
  return folder != folders_.end() && folder->second.contains(file);
}

std::string IconPathWith(const Component& c, std::string_view icon_base, const IconFiles& files) {
  const icon* stock = nullptr;
  const icon* remote = nullptr;
  const icon* cached = nullptr;
  for (const icon& i : c.Icons) {
    if (i.Type == "stock") {
      if (stock == nullptr && !i.Path.empty()) stock = &i;
    } else if (i.Type == "remote") {
      if (remote == nullptr && !i.Path.empty()) remote = &i;
    } else if (i.Type == "cached") {
      // The widest cached icon wins and the later one on a tie. Starting from 0 admits an icon
      // without a width but not one with a negative width.
      if (i.Width >= (cached == nullptr ? 0 : cached->Width)) cached = &i;
    }
  }
  // Only the icon chosen above is checked. If its file is absent the answer moves on to the first
  // remote icon, then the first stock name, not to a narrower cached one.
  if (cached != nullptr && !icon_base.empty() && IsPlainFileName(cached->Path)) {
    const std::string folder = cached->Width > 0 ? SizeFolder(cached->Width, cached->Height) : SizeFolder(128, 128);
    if (files.Exists(folder, cached->Path)) return cachedIconURL(icon_base, folder, cached->Path);
  }
  if (remote != nullptr) return remote->Path;
  if (stock != nullptr) return stock->Path;
  return {};
}

std::map<int64_t, std::string> IconPathsWith(const Component& c, std::string_view icon_base,
                                             const IconFiles& files) {
  std::map<int64_t, std::string> out;
  for (const icon& i : c.Icons) {
    const int64_t size = i.Width < 1 ? 128 : i.Width;
    if (i.Type == "cached") {
      if (icon_base.empty() || !IsPlainFileName(i.Path)) continue;
      const std::string folder = SizeFolder(size, size);
      // Assignment lets a cached file replace a remote URL of the same size, while try_emplace
      // below never replaces anything. So for size 64 the cached file wins in either order, and
      // among remote icons the first wins.
      if (files.Exists(folder, i.Path)) out[size] = cachedIconURL(icon_base, folder, i.Path);
    } else if (i.Type == "remote" && !i.Path.empty()) {
      out.try_emplace(size, i.Path);
    }
  }
  return out;
}

std::string Component::IconPath(std::string_view icon_base) const {
  // The temporary lives until the call returns, so its remembered answers serve one lookup and the
  // next call asks the disk again.
  return IconPathWith(*this, icon_base, DiskIconFiles(icon_base));
}

std::map<int64_t, std::string> Component::IconPaths(std::string_view icon_base) const {
  return IconPathsWith(*this, icon_base, DiskIconFiles(icon_base));
}

}  // namespace appstream
