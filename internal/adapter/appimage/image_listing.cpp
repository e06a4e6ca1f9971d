/*
 * Turns the text listing of a squashfs image into a sorted map from path to entry and answers
 * questions about it. AddLine is fed one line at a time and fills the map, while Find, Children
 * and Resolve only read it. Resolve walks a path element by element through Find, so its answers
 * are sound only once the whole listing has been added. Paths are stored without the squashfs-root
 * prefix, and the image's top directory has the empty path.
 */
#include "internal/adapter/appimage/image_listing.h"

#include <deque>

#include "pkg/base/text.h"

namespace appimage {

namespace {

constexpr std::string_view kRoot = "squashfs-root";
constexpr std::string_view kArrow = " -> ";
constexpr int kMaxLinkHops = 40;  // as the kernel allows

// The next run of characters other than spaces; empty at the end.
std::string_view NextField(std::string_view& rest) {
  // Leading spaces are skipped, so a size padded into a column reads like any other field. The
  // space after the field stays in `rest`, which AddLine relies on when it checks for one before
  // the path.
  const std::size_t start = rest.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(start);
  const std::size_t end = std::min(rest.find(' '), rest.size());
  const std::string_view field = rest.substr(0, end);
  rest.remove_prefix(end);
  return field;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A path of the image as listed: no empty, "." or ".." element.
bool IsPlainPath(std::string_view path) {
  // The empty path is the image's top. AddLine accepts it for a directory and for nothing else.
  if (path.empty()) return true;
  std::size_t start = 0;
  while (true) {
    // With no further slash the end of the path is used, so the last element is checked like the
    // others. "usr/" leaves an empty last element and is refused.
    const std::size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view element = path.substr(start, slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == path.size()) return true;
    start = slash + 1;
  }
}

// Empty elements inside the path are kept ("a//b" gives "a", "", "b") and skipped later by
// Resolve. A deque, because Resolve takes from the front and also puts link targets back there.
std::deque<std::string> Elements(std::string_view path) {
  std::deque<std::string> elements;
  while (!path.empty()) {
    const std::size_t slash = std::min(path.find('/'), path.size());
    elements.emplace_back(path.substr(0, slash));
    path.remove_prefix(std::min(slash + 1, path.size()));
  }
  return elements;
}

}  // namespace

bool ImageListing::AddLine(std::string_view line) {
  std::string_view rest = line;
  const std::string_view mode = NextField(rest);
  const std::string_view owner = NextField(rest);
  if (mode.size() != 10 || owner.find('/') == std::string_view::npos) return false;
  Entry entry;
  switch (mode[0]) {
    case '-': entry.type = Type::kFile; break;
    case 'd': entry.type = Type::kDirectory; break;
    case 'l': entry.type = Type::kLink; break;
    default: entry.type = Type::kOther; break;
  }
  std::string_view size = NextField(rest);
  if (mode[0] == 'b' || mode[0] == 'c') {  // "<major>, <minor>" in place of the size
    if (!size.ends_with(',')) return false;
    size = NextField(rest);
  }
  if (!AllDigits(size)) return false;
  const std::string_view date = NextField(rest);
  const std::string_view time = NextField(rest);
  if (date.size() != 10 || time.size() != 5 || !rest.starts_with(' ')) return false;
  rest.remove_prefix(1);
  if (!rest.starts_with(kRoot)) return false;
  rest.remove_prefix(kRoot.size());
  // Without this check "squashfs-rootx/y" would pass the prefix test above.
  if (!rest.empty() && !rest.starts_with('/')) return false;
  if (!rest.empty()) rest.remove_prefix(1);

  std::string_view path = rest;
  if (entry.type == Type::kLink) {
    const std::size_t arrow = rest.find(kArrow);
    // In "a -> b -> c" nothing tells where the name ends and the target begins, so a second arrow
    // refuses the line.
    if (arrow == std::string_view::npos || rest.find(kArrow, arrow + 1) != std::string_view::npos) return false;
    path = rest.substr(0, arrow);
    entry.target = std::string(rest.substr(arrow + kArrow.size()));
    if (entry.target.empty()) return false;
  }
  if (!IsPlainPath(path) || (path.empty() && entry.type != Type::kDirectory)) return false;
  if (entry.type == Type::kFile) {
    entry.size = 0;
    for (char digit : size) {
      // Tested before multiplying: up to this bound, ten times the size plus 9 still fits in 64
      // bits. Twenty nines are stopped at the last digit.
      if (entry.size > (UINT64_MAX - 9) / 10) return false;
      entry.size = entry.size * 10 + static_cast<std::uint64_t>(digit - '0');
    }
  }
  // emplace leaves an existing entry untouched and reports false, which is how a repeated path is
  // noticed.
  return entries_.emplace(std::string(path), std::move(entry)).second;
}

const ImageListing::Entry* ImageListing::Find(const std::string& path) const {
  const auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> ImageListing::Children(const std::string& dir) const {
  std::vector<std::string> children;
  const std::string prefix = dir.empty() ? std::string() : dir + "/";
  // Paths that share a prefix lie next to each other in the map, so the scan stops at the first
  // that does not. With "usr/" as prefix a sibling such as "usr-x" is never taken for a child. For
  // the top the prefix is empty and the whole map is scanned.
  for (auto it = entries_.lower_bound(prefix); it != entries_.end() && it->first.starts_with(prefix); ++it) {
    if (it->first.size() > prefix.size() && it->first.find('/', prefix.size()) == std::string::npos) {
      children.push_back(it->first);
    }
  }
  return children;
}

std::optional<std::string> ImageListing::Resolve(const std::string& path, std::vector<std::string>& links) const {
  std::deque<std::string> pending = Elements(path);
  std::vector<std::string> resolved;
  int hops = 0;
  while (!pending.empty()) {
    std::string element = std::move(pending.front());
    pending.pop_front();
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      if (resolved.empty()) return std::nullopt;
      resolved.pop_back();
      continue;
    }
    resolved.push_back(std::move(element));
    const std::string here = base::Join(resolved, "/");
    const Entry* entry = Find(here);
    if (entry == nullptr) return std::nullopt;
    if (entry->type == Type::kLink) {
      // A link to itself ends here at its 41st hop. Links followed before a failure stay in
      // `links`.
      if (++hops > kMaxLinkHops || entry->target.starts_with('/')) return std::nullopt;
      links.push_back(here);
      // The link's own name goes, so its target is read from the directory that holds it. For
      // "usr/meta/a.xml" with usr/meta -> ../share/meta, "usr" remains and "..", "share", "meta",
      // "a.xml" are pending, which gives "share/meta/a.xml".
      resolved.pop_back();
      std::deque<std::string> target = Elements(entry->target);
      pending.insert(pending.begin(), target.begin(), target.end());
    } else if (!pending.empty() && entry->type != Type::kDirectory) {
      return std::nullopt;
    }
  }
  return base::Join(resolved, "/");
}

}  // namespace appimage
