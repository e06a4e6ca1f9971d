/*
 * Turns a repository name into a piece of a request path by checking both parts against a small
 * alphabet and then escaping them.
 */
#include "internal/adapter/appimage/providers/repo_path.h"

#include <algorithm>

#include "internal/adapter/appimage/providers/percent_encoding.h"
#include "pkg/base/quote.h"

namespace providers {
namespace {

// Letters, digits, ".", "-" and "_", and not a relative path element.
bool IsPlainPart(std::string_view part) {
  // "." and ".." consist of allowed characters but would move through the path, so they are
  // refused by name.
  if (part.empty() || part == "." || part == "..") return false;
  return std::all_of(part.begin(), part.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

}  // namespace

base::Result<std::string> OwnerNamePath(std::string_view repo) {
  // Splits at the first slash only: "a/b/c" gives "a" and "b/c", and the second part fails because
  // a slash is not a plain character.
  const std::size_t slash = repo.find('/');
  if (slash != repo.npos) {
    const std::string_view owner = repo.substr(0, slash);
    const std::string_view name = repo.substr(slash + 1);
    if (IsPlainPart(owner) && IsPlainPart(name)) return EscapePathSegment(owner) + "/" + EscapePathSegment(name);
  }
  return base::Fail("invalid repository " + base::Quote(repo) + " (want owner/name)");
}

std::string EscapePathSegment(std::string_view text) { return PercentEncode(text); }

std::string_view TrimSlashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace providers
