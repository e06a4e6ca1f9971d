// The entries of an AppImage's file system image, read from the listing that
// `unsquashfs -lln` prints, so that what to unpack is chosen, and its size
// known, before anything is unpacked.
//
// The listing is one line per entry, "<mode> <uid>/<gid> <size> <date> <time>
// squashfs-root/<path>", with " -> <target>" after a link. A name holding a
// line break could print a line of its own making; such a name always leaves
// a line behind that does not parse (a directory's own line), so a listing is
// trusted only when every line parses and no path appears twice.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace appimage {

class ImageListing {
 public:
  enum class Type { kFile, kDirectory, kLink, kOther };
  struct Entry {
    Type type = Type::kOther;
    std::uint64_t size = 0;  // of a regular file
    std::string target{};    // of a link
  };

  // Adds one line of the listing. False when the line does not parse or
  // names a path seen before: the listing as a whole is then not to be used.
  bool AddLine(std::string_view line);

  // Every entry by its path, in path order.
  const std::map<std::string, Entry>& entries() const { return entries_; }

  // The entry at `path` ("usr/bin/app"; "" is the top), or nothing.
  const Entry* Find(const std::string& path) const;

  // The paths of the entries right inside the directory `dir`, in name order.
  std::vector<std::string> Children(const std::string& dir) const;

  // `path` with every link on the way followed, as the unpacked tree resolves
  // it: nothing when it leaves the image (an absolute target, ".." above the
  // top), passes through something missing or loops. Each link followed is
  // appended to `links`.
  std::optional<std::string> Resolve(const std::string& path, std::vector<std::string>& links) const;

 private:
  std::map<std::string, Entry> entries_;
};

}  // namespace appimage
