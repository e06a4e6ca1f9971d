// Which of an app's catalogued add-ons fit the app: the extension points of
// its metadata name the add-on ids they take and the branches they allow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace flatpak {

// One "[Extension NAME]" group of an app's metadata.
struct extPoint {
  std::string prefix;                 // the extension name
  std::vector<std::string> versions;  // allowed branches, in the order read; may be empty
};

struct extMatcher {
  std::vector<extPoint> points;
  std::string branch;  // the app's own branch; may be empty

  // The branches an add-on may have to fit the app: the versions of the
  // longest extension point that names it (exactly or as "NAME." prefix),
  // else the app's own branch; none when no point names it.
  std::vector<std::string> compatible(std::string_view addon_id) const;
};

// The extension points of a metadata text; the branch is left empty.
extMatcher parseExtMatcher(std::string_view metadata);

// The greatest (byte order) of the add-on's branches that is allowed; "" when none.
std::string pickAddonBranch(const std::vector<std::string>& branches, const std::vector<std::string>& allowed);

// The value of the first "KEY: value" line (key case as given); "" when none.
std::string scanField(std::string_view output, std::string_view key);

}  // namespace flatpak
