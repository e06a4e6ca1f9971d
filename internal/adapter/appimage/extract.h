// Unpacking an AppImage's file system image without running the AppImage.
#pragma once

#include <stop_token>
#include <string>

#include "pkg/base/error.h"

namespace appimage {

// A fresh directory "quillmoor-appimage-extract-*" in the temporary
// directory, removed with everything in it when the object goes.
class ExtractDir {
 public:
  // Error: the cause of the failed creation.
  static base::Result<ExtractDir> Create(const std::string& temp_dir);
  ExtractDir(ExtractDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  ExtractDir& operator=(ExtractDir&&) = delete;
  ~ExtractDir();
  const std::string& path() const { return path_; }

 private:
  explicit ExtractDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Finds where the squashfs image starts after the ELF part of `appimage` and
// unpacks it with `unsquashfs` into `dest` (which must not exist yet).
// Errors: "<path>: not an ELF file", "<path>: no file system image after the
// ELF part", the tool's failure with its last line of errors.
base::Result<void> Unpack(std::stop_token stop, const std::string& unsquashfs, const std::string& appimage,
                          const std::string& dest);

// Removes `path` and everything below it, never following a link, also where
// the unpacked tree holds directories without write permission.
void RemoveTree(const std::string& path);

}  // namespace appimage
