/*
 * Turns the text of a mount table into entries and answers from them whether a mount point or a
 * directory belongs to a mount with the systemd marker in its root. ParseMountInfo keeps the order
 * of the table, and LiesOnPrivateMount depends on it, because a later mount covers an earlier one
 * at the same point. IsPrivateMount ignores the order: one matching entry is enough for it.
 */
#include "internal/adapter/tmpsweep/mountinfo.h"

#include <cctype>

namespace tmpsweep {
namespace {

constexpr std::string_view kPrivateRootMarker = "systemd-private-";

// isspace is undefined for negative values, which bytes above 127 have where char is signed; hence
// the cast.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) ++i;
    // After trailing blanks `start` is the end of the line; without this check they would add an
    // empty field.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Undoes the kernel's escapes of blanks, tabs, line feeds and backslashes ("\040").
std::string Unescape(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three digits must follow the backslash, so i + 3 has to be a valid index; a shorter tail is
    // copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      std::string_view digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
        out += static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Whether `path` is `mount_point` or lies below it.
bool IsAtOrBelow(std::string_view path, std::string_view mount_point) {
  // The root ends in the slash that the last test looks for after the mount point, so "/home"
  // would fail it.
  if (mount_point == "/") return true;
  if (!path.starts_with(mount_point)) return false;
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

bool HasPrivateRoot(const MountEntry& entry) { return entry.root.find(kPrivateRootMarker) != std::string::npos; }

}  // namespace

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  while (true) {
    std::size_t end = text.find('\n');
    // Without a further line feed `end` is npos, and substr takes the rest of the text.
    std::string_view line = text.substr(0, end);
    std::vector<std::string_view> fields = Fields(line);
    if (fields.size() >= 5) mounts.push_back(MountEntry{std::string(fields[3]), Unescape(fields[4])});
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return mounts;
}

bool IsPrivateMount(const std::vector<MountEntry>& mounts, std::string_view mount_point) {
  for (const MountEntry& entry : mounts) {
    if (entry.mount_point == mount_point && HasPrivateRoot(entry)) return true;
  }
  return false;
}

bool LiesOnPrivateMount(const std::vector<MountEntry>& mounts, std::string_view canonical_dir) {
  // The mount that holds the directory is the one with the longest mount
  // point above it; of several at one point, the later one lies on top.
  const MountEntry* holder = nullptr;
  for (const MountEntry& entry : mounts) {
    if (!IsAtOrBelow(canonical_dir, entry.mount_point)) continue;
    if (holder == nullptr || entry.mount_point.size() >= holder->mount_point.size()) holder = &entry;
  }
  return holder != nullptr && HasPrivateRoot(*holder);
}

}  // namespace tmpsweep
