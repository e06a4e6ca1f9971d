// Unpacking an AppImage's file system image without running the AppImage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace appimage {

// The name of every extraction directory begins with this.
inline constexpr std::string_view kExtractDirPrefix = "quillmoor-appimage-extract-";

// A fresh directory "quillmoor-appimage-extract-*" in the temporary
// directory, removed with everything in it when the object goes. It is held
// locked while it exists, so that a sweep tells it apart from one that a
// crashed process left behind.
class ExtractDir {
 public:
  // Error: the cause of the failed creation.
  static base::Result<ExtractDir> Create(const std::string& temp_dir);
  ExtractDir(ExtractDir&& other) noexcept : path_(std::move(other.path_)), lock_fd_(other.lock_fd_) {
    other.path_.clear();
    other.lock_fd_ = -1;
  }
  ExtractDir& operator=(ExtractDir&&) = delete;
  ~ExtractDir();
  const std::string& path() const { return path_; }

 private:
  ExtractDir(std::string path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  std::string path_;
  int lock_fd_;
};

// Removes the extraction directories in `temp_dir` that belong to this user
// and that no process holds: those of a process that ended without removing
// its own. Returns how many went.
int SweepExtractDirs(const std::string& temp_dir);

// The most that Unpack writes for one AppImage, whatever the image holds.
inline constexpr std::uint64_t kMaxUnpackedBytes = 32 << 20;
inline constexpr std::uint64_t kMaxUnpackedFileBytes = 16 << 20;  // the largest file any reader takes
inline constexpr std::size_t kMaxUnpackedEntries = 1000;          // files and links

// Finds where the squashfs image starts after the ELF part of `appimage` and
// unpacks into `dest` (which must not exist yet) only what the integration
// reads: the desktop entries, the metainfo files, the icons named by them
// (the theme icons, the fallback icons at the top, the AppStream icon) and
// the links that lead to them. The image is listed first, so every file's
// size is known before it is written; a file over kMaxUnpackedFileBytes, or
// beyond kMaxUnpackedBytes or kMaxUnpackedEntries in all, is left out as if
// it were absent. Errors: "<path>: not an ELF file" and the ELF reader's
// others, "<path>: no file system image after the ELF part", "file listing:
// ..." for a listing that cannot be trusted, the tool's failure with its last
// line of errors.
base::Result<void> Unpack(std::stop_token stop, const std::string& unsquashfs, const std::string& appimage,
                          const std::string& dest);

// Removes `path` and everything below it, never following a link, also where
// the unpacked tree holds directories without write permission.
void RemoveTree(const std::string& path);

}  // namespace appimage
