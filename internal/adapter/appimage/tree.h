// Read access to a directory tree unpacked from an AppImage.
//
// The tree came from the network and is untrusted. A symbolic link in it is
// followed only while it stays inside the tree ("icon.png -> usr/share/..."
// works, "app.desktop -> /etc/passwd" does not), a file is read only when it
// is a regular file, and every read has a size cap.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace appimage {

inline constexpr std::size_t kMaxDesktopEntryBytes = 1 << 20;
inline constexpr std::size_t kMaxIconBytes = 16 << 20;
inline constexpr std::size_t kMaxMetainfoBytes = 8 << 20;

class Tree {
 public:
  enum class Kind {
    kFile,       // a regular file inside the tree, possibly through links that stay inside
    kDirectory,  // a real directory (never a link to one)
    kOther,      // anything else: links out of the tree, dangling links, devices, ...
  };
  struct Entry {
    std::string name;
    std::string path;  // the directory joined with the name
    Kind kind;
  };

  // `root` must exist; a root that cannot be resolved gives a tree in which
  // nothing is found.
  explicit Tree(const std::string& root);

  const std::string& root() const { return root_; }

  // The entries of `dir` in name order; nothing when it cannot be listed or
  // is no directory inside the tree (once its links are resolved).
  std::vector<Entry> List(const std::string& dir) const;

  // Whether `path` is a regular file inside the tree.
  bool IsFile(const std::string& path) const;

  // The path with every link resolved, when it stays inside the tree.
  std::optional<std::string> Resolve(const std::string& path) const;

  // The content of the regular file at `path` inside the tree, at most
  // `max_bytes` long. Errors: "<path>: outside the unpacked tree",
  // "<path>: not a regular file", "<path>: larger than N bytes", or the cause.
  base::Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) const;

  // The first bytes of the regular file at `path` inside the tree, at most
  // `bytes` of them. Errors as ReadFile's, but a larger file is no error.
  base::Result<std::string> ReadHead(const std::string& path, std::size_t bytes) const;

 private:
  Kind KindOf(const std::string& path) const;
  // Up to `max_bytes` of the file; with `whole`, a longer file is an error.
  base::Result<std::string> Read(const std::string& path, std::size_t max_bytes, bool whole) const;

  std::string root_;  // resolved; empty when the root could not be resolved
};

}  // namespace appimage
