// The parts of Homebrew's JSON documents ("info --json=v2", "outdated
// --json=v2") that the backend reads. Other keys are ignored; a key that is
// absent or null reads as empty, a key of another type fails the decoding.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace brew {

struct FormulaInfo {
  std::string name;
  std::string desc;
  std::string homepage;
  std::string license;
  std::string stable_version;  // "versions" / "stable"
};

struct CaskInfo {
  std::string token;
  std::vector<std::string> names;  // "name"
  std::string desc;
  std::string homepage;
  std::string version;
};

struct InfoDocument {
  std::vector<FormulaInfo> formulae;
  std::vector<CaskInfo> casks;
};

struct OutdatedFormula {
  std::string name;
  std::vector<std::string> installed_versions;
  std::string current_version;
};

base::Result<InfoDocument> DecodeInfo(std::string_view text);
// The casks of an "info --json=v2" document with only what names a search
// result ("token", "name", "desc"); every other key is ignored.
base::Result<std::vector<CaskInfo>> DecodeCaskNames(std::string_view text);
// The formulae of the document; casks are not read.
base::Result<std::vector<OutdatedFormula>> DecodeOutdated(std::string_view text);

}  // namespace brew
