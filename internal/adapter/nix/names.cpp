/*
 * Turns the text of a profile listing into elements and derives names, versions and categories
 * from attribute paths and store paths. parseProfileList fills the elements, using
 * stripLegacyPrefix for their ids; the other functions work on those ids and paths. Two splitting
 * rules are shared: a trailing segment after the last dot may name an output, and a store path's
 * base name is a hash, a dash and the rest, which AfterHash checks and VersionDash divides. Text
 * that does not fit a rule comes back unchanged, empty or as a fallback, and only parseProfileList
 * reports errors.
 */
#include "internal/adapter/nix/names.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>
#include "internal/adapter/nix/json_text.h"

namespace nix {

namespace {

using nlohmann::json;

const std::set<std::string_view> kOutputSuffixes = {"out", "dev",    "lib",  "bin",   "man",
                                                    "doc", "devdoc", "info", "debug", "static"};
// The output names above without "out" and "bin", which hold what a user runs. A name added here
// belongs in the set above too, or metaAttr and displayName will not see it as an output.
const std::set<std::string_view> kDevOutputSuffixes = {"dev", "lib", "man", "doc", "devdoc", "info", "debug", "static"};
// Sets that the "Packages" ending in isLibraryAttr does not catch.
const std::set<std::string_view> kLibrarySets = {"darwin", "vimPlugins", "gnomeExtensions"};

constexpr std::size_t kHashLength = 32;

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// What stands after the prefix and the system segment that follows it.
std::string_view AfterSystem(std::string_view rest) {
  const std::size_t dot = rest.find('.');
  // Without a dot there is no system segment to drop, so "legacyPackages.hello" still gives
  // "hello".
  return dot == std::string_view::npos ? rest : rest.substr(dot + 1);
}

// The part of a store path's base name after the hash and its dash; nothing
// when the base name is not shaped like that.
std::optional<std::string_view> AfterHash(std::string_view store_path) {
  const std::size_t slash = store_path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? store_path : store_path.substr(slash + 1);
  // The size must be tested before the index is used. The 2 stands for the dash and at least one
  // character after it, so the returned part is never empty.
  if (base.size() < kHashLength + 2 || base[kHashLength] != '-') return std::nullopt;
  return base.substr(kHashLength + 1);
}

// The position of the first "-" followed by a digit, or npos.
std::size_t VersionDash(std::string_view rest) {
  // Stopping one short of the end keeps rest[i + 1] in range. In "python3-3.11.4" the digit inside
  // the name is passed over and the result is 7; "foo-bar-x1" has no such dash and gives npos.
  for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
    if (rest[i] == '-' && IsAsciiDigit(rest[i + 1])) return i;
  }
  return std::string_view::npos;
}

}  // namespace

// The result points into the caller's text and must not outlive it.
std::string_view outputSuffix(std::string_view id) {
  const std::size_t dot = id.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : id.substr(dot + 1);
}
bool isOutputSuffix(std::string_view suffix) { return kOutputSuffixes.contains(suffix); }
bool isDevOutputSuffix(std::string_view suffix) { return kDevOutputSuffixes.contains(suffix); }

// The prefix has to stand at the very start, and at most one is removed; a path without one is
// returned whole.
std::string stripLegacyPrefix(std::string_view attr_path) {
  for (std::string_view prefix : {std::string_view("legacyPackages."), std::string_view("packages.")}) {
    if (attr_path.starts_with(prefix)) return std::string(AfterSystem(attr_path.substr(prefix.size())));
  }
  return std::string(attr_path);
}

bool isLibraryAttr(std::string_view attr_path) {
  constexpr std::string_view kLegacy = "legacyPackages.";
  // "legacyPackages" itself ends with "Packages", so without this step any path with that prefix
  // would count as a library. "packages." needs no such care, as its small p does not match the
  // ending.
  if (attr_path.starts_with(kLegacy)) attr_path = AfterSystem(attr_path.substr(kLegacy.size()));
  const std::size_t dot = attr_path.find('.');
  // A single segment names no member of a set, so "perlPackages" alone is not a library attribute.
  if (dot == std::string_view::npos) return false;
  const std::string_view first = attr_path.substr(0, dot);
  return first.ends_with("Packages") || kLibrarySets.contains(first);
}

std::string metaAttr(std::string_view id) {
  const std::string_view suffix = outputSuffix(id);
  // The extra 1 removes the dot: "openssl.dev" has 11 characters, and 11 - 3 - 1 leaves the 7 of
  // "openssl". An ending that is no output, as in "gnome.nautilus", stays.
  if (!suffix.empty() && isOutputSuffix(suffix)) return std::string(id.substr(0, id.size() - suffix.size() - 1));
  return std::string(id);
}

bool isDevPackage(std::string_view id) {
  const std::size_t dot = id.rfind('.');
  if (dot != std::string_view::npos && isDevOutputSuffix(id.substr(dot + 1))) return true;
  return isLibraryAttr(id);
}

std::string parseStorePathName(std::string_view store_path) {
  auto rest = AfterHash(store_path);
  if (!rest) return "";
  const std::size_t dash = VersionDash(*rest);
  return std::string(dash == std::string_view::npos ? *rest : rest->substr(0, dash));
}

std::string parseStorePathVersion(std::string_view store_path, std::string_view id) {
  if (store_path.empty()) return "";
  auto rest = AfterHash(store_path);
  if (!rest) return "";
  // The dash right after the id is required so that an id that is merely the start of a longer
  // word does not match. For "foo-bar-x1" and the id "foo" the version is "bar-x1", which the
  // search for a digit would not find. The size test keeps the index in range.
  if (!id.empty() && rest->size() > id.size() && rest->starts_with(id) && (*rest)[id.size()] == '-') {
    return std::string(rest->substr(id.size() + 1));
  }
  const std::size_t dash = VersionDash(*rest);
  // Without a dash before a digit the whole rest is returned, so "some-tool" gives "some-tool" and
  // not an empty version.
  return std::string(dash == std::string_view::npos ? *rest : rest->substr(dash + 1));
}

std::string displayName(const profileElement& element) {
  const std::size_t dot = element.id.rfind('.');
  // The id is asked before the store path, because the name taken from "openssl-3.0.9-dev" would
  // be just "openssl" and lose the output.
  if (dot != std::string::npos && isOutputSuffix(std::string_view(element.id).substr(dot + 1))) {
    return element.id.substr(0, dot) + " (" + element.id.substr(dot + 1) + ")";
  }
  if (!element.storePath.empty()) {
    std::string name = parseStorePathName(element.storePath);
    // An empty name means the path was not shaped as expected or had no name before its version;
    // the key is used instead.
    if (!name.empty()) return name;
  }
  return element.name;
}

std::vector<std::string> applicationDirs(const std::vector<std::string>& store_paths) {
  std::vector<std::string> dirs;
  dirs.reserve(store_paths.size());
  for (const std::string& path : store_paths) dirs.push_back(path + "/share/applications");
  return dirs;
}

std::string extractRev(std::string_view flake_ref) {
  // The query has to go first, since it may hold slashes: for "abc123?narHash=sha256-x/y" the last
  // segment would otherwise be "y". Without a "?" the whole text is kept.
  flake_ref = flake_ref.substr(0, flake_ref.find('?'));
  const std::size_t slash = flake_ref.rfind('/');
  if (slash == std::string_view::npos) return "";
  return std::string(flake_ref.substr(slash + 1));
}

base::Result<std::vector<profileElement>> parseProfileList(std::string_view json_text) {
  try {
    const json reply = json::parse(json_text);
    if (!reply.is_object()) return base::Fail("profile listing is not a JSON object");
    std::vector<profileElement> elements;
    auto found = reply.find("elements");
    // A listing without elements is an empty profile and not a failure.
    if (found == reply.end() || found->is_null()) return elements;
    if (!found->is_object()) return base::Fail("profile elements are not an object");
    for (const auto& [name, value] : found->items()) {
      profileElement element;
      element.name = name;
      element.id = stripLegacyPrefix(jsonText(value, "attrPath"));
      // Keeps the id from being empty when the listing has no attribute path and its key is not
      // empty.
      if (element.id.empty()) element.id = name;
      element.originalURL = jsonText(value, "originalUrl");
      element.url = jsonText(value, "url");
      auto paths = value.find("storePaths");
      if (paths != value.end() && !paths->is_null()) element.storePaths = paths->get<std::vector<std::string>>();
      // The first path is copied, so it also stays in storePaths.
      if (!element.storePaths.empty()) element.storePath = element.storePaths.front();
      elements.push_back(std::move(element));
    }
    return elements;
  } catch (const json::exception& e) {
    return base::Fail(e.what());
  }
}

}  // namespace nix
