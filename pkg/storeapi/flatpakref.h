// Reader of .flatpakref texts: the key-file that names one Flatpak app or
// runtime and the remote that offers it.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace storeapi {

struct FlatpakRef {
  std::string Name;  // app or runtime id
  std::string Title;
  std::string Branch;
  std::string URL;  // URL of the remote
  std::string SuggestRemoteName;
  bool IsRuntime = false;
  bool operator==(const FlatpakRef&) const = default;
};

// Reads the "[Flatpak Ref]" section of a flatpakref text (the content, not a
// path). Fails when a line is too long or when no non-empty Name is given.
// Without a Title, the title is the part of Name after its last dot.
base::Result<FlatpakRef> ParseFlatpakRef(std::string_view text);

}  // namespace storeapi
