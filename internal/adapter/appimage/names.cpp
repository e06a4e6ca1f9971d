/*
 * Turns install references, addresses and file names into app names, and decides which names may
 * become part of a path. BaseName does the cutting for deriveNameFromURL, which nameFromFileName
 * wraps for local files; deriveCandidateName picks between them by the kind of reference.
 * IsPathElement is the common rule beneath both IsValidAppName and JoinElement. The derived names
 * are suggestions and have not gone through IsValidAppName.
 */
#include "internal/adapter/appimage/names.h"

#include <sys/stat.h>

#include <filesystem>

#include "internal/platform/user_dirs.h"
#include "pkg/base/quote.h"

namespace appimage {

namespace {

constexpr std::size_t kMaxNameBytes = 200;
// The longest file name that file systems take.
constexpr std::size_t kMaxFileNameBytes = 255;

bool EndsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

}  // namespace

bool IsPathElement(std::string_view element) {
  return !element.empty() && element.size() <= kMaxFileNameBytes && element != "." && element != ".." &&
         element.find('/') == std::string_view::npos && element.find('\0') == std::string_view::npos;
}

bool IsValidAppName(std::string_view name) {
  if (!IsPathElement(name) || name.size() > kMaxNameBytes) return false;
  // front() needs a non-empty name, which IsPathElement has ensured by now.
  if (name.front() == '-' || name.front() == ' ') return false;
  // The bytes are read unsigned: where char is signed, the non-ASCII bytes of "ünïcode" would be
  // negative, fall below 0x20 and be refused.
  for (unsigned char c : name) {
    // "=" would make the launch line's env take the AppImage for a variable.
    if (c < 0x20 || c == 0x7f || c == '=') return false;
  }
  return true;
}

base::Result<std::string> JoinElement(std::string_view dir, std::string_view element) {
  if (!IsPathElement(element)) return base::Fail("invalid path element " + base::Quote(element));
  return platform::CleanJoin({dir, element});
}

std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string deriveNameFromURL(std::string_view text) {
  std::string name = BaseName(text);
  if (EndsWith(name, ".AppImage")) name.resize(name.size() - 9);
  if (EndsWith(name, ".appimage")) name.resize(name.size() - 9);
  // Only the last dash counts: "Obsidian-1.4.16" becomes "Obsidian", while "Krita-5.2.2-x86_64"
  // stays whole because "x" follows its last dash.
  const std::size_t dash = name.rfind('-');
  if (dash != std::string::npos && dash > 0 && dash + 1 < name.size() && name[dash + 1] >= '0' &&
      name[dash + 1] <= '9') {
    name.resize(dash);
  }
  return name;
}

bool isURL(std::string_view reference) {
  return reference.starts_with("http://") || reference.starts_with("https://");
}

bool isLocalPath(const std::string& reference) {
  if (reference.starts_with("/") || reference.starts_with("./") || reference.starts_with("../")) return true;
  struct stat st {};
  return !reference.empty() && ::stat(reference.c_str(), &st) == 0;
}

std::string deriveCandidateName(const std::string& reference) {
  if (isURL(reference)) return deriveNameFromURL(reference);
  if (!isLocalPath(reference)) return reference;
  std::error_code ec;
  // Made absolute and normalized first, so that "." suggests the name of the current directory.
  const std::filesystem::path absolute = std::filesystem::absolute(reference, ec);
  if (ec) return {};
  return nameFromFileName(BaseName(absolute.lexically_normal().string()));
}

std::string nameFromFileName(std::string_view element) {
  std::string name = deriveNameFromURL(element);
  // Empty when the element is nothing but suffixes: ".appimage.AppImage" loses both above, but
  // only the second below, which gives ".appimage".
  if (!name.empty()) return name;
  if (EndsWith(element, ".AppImage")) element.remove_suffix(9);
  return std::string(element);
}

}  // namespace appimage
