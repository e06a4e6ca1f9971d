// Icon choice over an abstract view of a catalogue's cached icon files, so the
// catalogue index can answer from a listing taken at load while direct callers
// look at the disk.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace appstream {

struct Component;

// Where the cached icons of a catalogue are looked for.
class IconFiles {
 public:
  virtual ~IconFiles() = default;
  // Whether <icon base>/<size folder>/<file> exists.
  virtual bool Exists(std::string_view size_folder, std::string_view file) const = 0;
};

// Asks the disk, each file once per answer.
class DiskIconFiles : public IconFiles {
 public:
  explicit DiskIconFiles(std::string_view icon_base) : base_(icon_base) {}
  bool Exists(std::string_view size_folder, std::string_view file) const override;

 private:
  std::string_view base_;
  mutable std::vector<std::pair<std::string, bool>> seen_;
};

// What tells whether an icon directory may have changed: the identity and
// times of the directory and of each folder in it. Adding, removing or
// renaming a file changes its folder's times.
struct IconDirectoryStamp {
  struct Entry {
    std::string name;  // "" for the directory itself
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    bool operator==(const Entry&) const = default;
  };
  std::vector<Entry> entries;  // empty when the directory cannot be read
  bool operator==(const IconDirectoryStamp&) const = default;

  static IconDirectoryStamp Take(const std::string& icon_base);
};

// The files of an icon directory, listed once. Flatpak deploys a remote's
// catalogue together with its icons as a checkout that it never changes in
// place (an update deploys a new checkout, after which the index is
// refreshed), so the listing answers like the disk for as long as the
// catalogue read with it is in use. Safe to share between threads.
class IconDirectoryListing : public IconFiles {
 public:
  // A missing or unreadable directory lists nothing.
  static IconDirectoryListing Read(const std::string& icon_base);
  bool Exists(std::string_view size_folder, std::string_view file) const override;
  bool operator==(const IconDirectoryListing& other) const { return folders_ == other.folders_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Names = std::unordered_set<std::string, Hash, std::equal_to<>>;
  std::unordered_map<std::string, Names, Hash, std::equal_to<>> folders_;
};

std::string IconPathWith(const Component& c, std::string_view icon_base, const IconFiles& files);
std::map<int64_t, std::string> IconPathsWith(const Component& c, std::string_view icon_base, const IconFiles& files);

}  // namespace appstream
