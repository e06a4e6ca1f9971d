// Reading what the `nix` tool prints about a profile and naming its elements:
// pure text functions, no commands.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace nix {

// One element of the profile as "profile list --json" shows it.
struct profileElement {
  std::string name;         // its key in the listing
  std::string id;           // its attribute path without the legacy prefix; the key when that is empty
  std::string originalURL;  // the flake it was installed from, e.g. "flake:nixpkgs"
  std::string url;          // the locked flake of the installed revision
  std::string storePath;    // the first store path, "" when there is none
  std::vector<std::string> storePaths;
  bool operator==(const profileElement&) const = default;
};

// The elements of a "profile list --json" reply, sorted by name.
// Failure: the decoder's text.
base::Result<std::vector<profileElement>> parseProfileList(std::string_view json_text);

// "legacyPackages.<system>.hello" and "packages.<system>.hello" give "hello".
std::string stripLegacyPrefix(std::string_view attr_path);
// Whether the attribute lies in a package set of libraries or plug-ins
// ("perlPackages.Foo", "vimPlugins.x", "darwin.y").
bool isLibraryAttr(std::string_view attr_path);
// The id without an output suffix ("openssl.dev" gives "openssl").
std::string metaAttr(std::string_view id);
// Whether the id names a developer output or a library attribute.
bool isDevPackage(std::string_view id);
// The package name inside a store path ("/nix/store/<hash>-hello-2.12.1" gives "hello").
std::string parseStorePathName(std::string_view store_path);
// The version inside a store path, preferring what follows "<id>-".
std::string parseStorePathVersion(std::string_view store_path, std::string_view id);
// How an element is shown: "openssl (dev)" for an output, else the store
// path's package name, else the element's key.
std::string displayName(const profileElement& element);
// The "share/applications" directory of each store path.
std::vector<std::string> applicationDirs(const std::vector<std::string>& store_paths);
// The last path segment of a flake reference, its query cut off (the revision
// of a locked reference).
std::string extractRev(std::string_view flake_ref);
// The text after the last "." when there is one, else "".
std::string_view outputSuffix(std::string_view id);
// Whether the suffix names an output ("out", "dev", "bin", ...), or a developer output.
bool isOutputSuffix(std::string_view suffix);
bool isDevOutputSuffix(std::string_view suffix);

}  // namespace nix
