// The read side of the backend: each query runs Homebrew and reads its text
// or JSON output.
#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "internal/adapter/brew/adapter.h"
#include "internal/adapter/brew/arguments.h"
#include "internal/adapter/brew/homebrew_json.h"
#include "internal/core/port/errors.h"
#include "internal/desktop/desktop_ids.h"
#include "pkg/base/fan_out.h"
#include "pkg/base/text.h"

namespace brew {

namespace {

// How many casks of one search get their names and summaries from Homebrew.
constexpr std::size_t kEnrichedCasks = 50;

// Search picks one of these labels by which of its two searches produced the hit; the label is not
// read from Homebrew's output.
constexpr const char* kFormulaSource = "homebrew-core";
constexpr const char* kCaskSource = "homebrew-cask";

// The search output carries names only, so the name fills all three identity fields. Summary stays
// unset here; enrichCasks fills it later, for casks alone.
storeapi::SearchResult brewSearchResult(const std::string& name, const char* source) {
  storeapi::SearchResult result;
  result.ID = name;
  result.AppID = name;
  result.Name = name;
  result.Backend = storeapi::kBackendBrew;
  result.Source = source;
  return result;
}

storeapi::Package FormulaPackage(const FormulaInfo& formula) {
  storeapi::Package package;
  package.ID = formula.name;
  package.AppID = formula.name;
  package.Name = formula.name;
  package.Summary = formula.desc;
  package.Version = formula.stable_version;
  package.Homepage = formula.homepage;
  package.License = formula.license;
  package.Backend = storeapi::kBackendBrew;
  return package;
}

// A cask has a token for an id and a separate list of display names. The first one is shown, and
// the token stands in when the list is empty. License stays unset for casks.
storeapi::Package CaskPackage(const CaskInfo& cask) {
  storeapi::Package package;
  package.ID = cask.token;
  package.AppID = cask.token;
  package.Name = cask.names.empty() ? cask.token : cask.names.front();
  package.Summary = cask.desc;
  package.Version = cask.version;
  package.Homepage = cask.homepage;
  package.Backend = storeapi::kBackendBrew;
  return package;
}

}  // namespace

// This call has no way to report an error: when Homebrew is missing or "--version" fails, the
// caller gets a record with only Backend and Scope filled in.
storeapi::BackendInfo Adapter::Info(std::stop_token stop) {
  storeapi::BackendInfo info;
  info.Backend = storeapi::kBackendBrew;
  info.Scope = scope_;
  if (!available()) return info;
  auto out = runCaptured(stop, {"--version"});
  if (!out) return info;
  info.Available = true;
  // "Homebrew 4.2.0" and perhaps more lines; the first "Homebrew" line decides.
  std::string_view rest = base::TrimSpace(*out);
  // On the last line find gives npos, and substr then takes the whole remainder. The npos check
  // must come before remove_prefix, because npos + 1 wraps to 0 and the loop would read the same
  // line forever.
  while (true) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with("Homebrew")) {
      const std::vector<std::string_view> fields = base::Fields(line);
      // "Homebrew 4.2.0" splits into two fields and gives "4.2.0". A line with the word alone ends
      // the search too, but leaves Version unset.
      if (fields.size() >= 2) info.Version = std::string(fields[1]);
      break;
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return info;
}

// Runs one search, with kind being the option "--formula" or "--cask", and returns one name per
// non-empty output line. No match is an empty list, so an error here means that the search itself
// failed.
base::Result<std::vector<std::string>> Adapter::searchType(std::stop_token stop, const std::string& kind,
                                                           const std::string& query) const {
  auto out = runCaptured(stop, WithValues({"search", kind}, {query}));
  if (!out) {
    // Homebrew ends unsuccessfully when it finds nothing.
    if (platform::EndedUnsuccessfully(out.error())) return std::vector<std::string>{};
    return base::Fail(base::Wrap("brew search " + kind, out.error()));
  }
  return base::NonEmptyLines(*out);
}

base::Result<storeapi::NullableList<storeapi::SearchResult>> Adapter::Search(std::stop_token stop,
                                                                             const std::string& query) {
  if (!available()) return base::Fail(port::ErrBackendUnavailable);
  // A blank query gives an empty result without starting Homebrew. Trimming serves this test only;
  // the query is passed on as it was typed.
  if (base::TrimSpace(query).empty()) return storeapi::NullableList<storeapi::SearchResult>{};

  // The two searches run at once; without a task thread to spare, one after the other.
  base::Result<std::vector<std::string>> formulae = std::vector<std::string>{};
  base::Result<std::vector<std::string>> casks = std::vector<std::string>{};
  // Each task writes through its own pointer to its own result, so the two need no lock. The
  // pointers refer to locals that are read right after FanOut, which therefore has to finish both
  // searches before it returns.
  const std::vector<std::pair<const char*, base::Result<std::vector<std::string>>*>> searches = {
      {"--formula", &formulae}, {"--cask", &casks}};
  base::FanOut(searches, [&](const auto& search) { *search.second = searchType(stop, search.first, query); });
  // One failed search fails the whole call, even if the other found something. When both fail, the
  // formula error is the one reported.
  if (!formulae) return base::Fail(formulae.error());
  if (!casks) return base::Fail(casks.error());

  std::vector<storeapi::SearchResult> results;
  results.reserve(formulae->size() + casks->size());
  // Formulae must go in before casks, because enrichCasks takes the number of formulae as the
  // index of the first cask. With 3 formulae and 2 casks, the casks sit at 3 and 4.
  for (const std::string& name : *formulae) results.push_back(brewSearchResult(name, kFormulaSource));
  for (const std::string& token : *casks) results.push_back(brewSearchResult(token, kCaskSource));
  enrichCasks(stop, results, formulae->size());
  return storeapi::ListOrAbsent(std::move(results));
}

// Fills in names and summaries in place, asking Homebrew once for all chosen tokens instead of
// once per cask. Entries before first_cask are not touched.
void Adapter::enrichCasks(std::stop_token stop, std::vector<storeapi::SearchResult>& results,
                          std::size_t first_cask) const {
  // The first distinct tokens, each with every position it holds in the list.
  std::map<std::string, std::vector<std::size_t>> positions;
  std::vector<std::string> tokens;
  for (std::size_t i = first_cask; i < results.size(); ++i) {
    auto entry = positions.find(results[i].ID);
    if (entry == positions.end()) {
      // With the limit reached, new tokens are skipped but the loop goes on, since a later entry
      // may repeat a token already chosen and needs its position recorded.
      if (tokens.size() == kEnrichedCasks) continue;
      entry = positions.try_emplace(results[i].ID).first;
      tokens.push_back(results[i].ID);
    }
    entry->second.push_back(i);
  }
  // A search that found only formulae ends here, so no "info" call is made without names.
  if (tokens.empty()) return;

  // Unenriched results are still results: failures here are not reported.
  auto out = runCaptured(stop, WithValues({"info", "--json=v2"}, tokens));
  if (!out) return;
  auto casks = DecodeCaskNames(*out);
  if (!casks) return;
  for (const CaskInfo& cask : *casks) {
    auto entry = positions.find(cask.token);
    // The answer is matched by token and not by order; a cask whose token was not asked for is
    // passed over.
    if (entry == positions.end()) continue;
    for (std::size_t i : entry->second) {
      // Without a usable display name the entry keeps its token as the name. The summary is
      // replaced in either case.
      if (!cask.names.empty() && !cask.names.front().empty()) results[i].Name = cask.names.front();
      results[i].Summary = cask.desc;
    }
  }
}

base::Result<std::optional<storeapi::Package>> Adapter::GetDetails(std::stop_token stop,
                                                                   const std::string& package_id) {
  if (!available()) return base::Fail(port::ErrBackendUnavailable);
  // Anyone may ask for details, and Homebrew would load an id of another form
  // as a file or download it instead of looking a package up by name.
  if (!IsPackageName(package_id)) return base::Fail(base::WithDetail(port::ErrPackageNotFound, package_id));

  auto out = runCaptured(stop, WithValues({"info", "--json=v2"}, {package_id}));
  if (!out) return base::Fail(base::Wrap("brew info", out.error()));
  auto info = DecodeInfo(*out);
  if (!info) return base::Fail(base::Wrap("brew info parse", info.error()));
  // The id is asked for without saying whether it is a formula or a cask, so the answer may hold
  // both. The formula then wins.
  if (!info->formulae.empty()) return FormulaPackage(info->formulae.front());
  if (!info->casks.empty()) return CaskPackage(info->casks.front());
  // Homebrew answered successfully, but with neither kind, which counts as an unknown package.
  return base::Fail(base::WithDetail(port::ErrPackageNotFound, package_id));
}

base::Result<storeapi::NullableList<storeapi::UpdateInfo>> Adapter::CheckUpdates(std::stop_token stop) {
  if (!available()) return base::Fail(port::ErrBackendUnavailable);
  auto out = runCaptured(stop, {"outdated", "--json=v2"});
  if (!out) {
    // An unsuccessful end of the command is read as "no updates"; other failures to run it are
    // passed on as errors.
    if (platform::EndedUnsuccessfully(out.error())) return storeapi::NullableList<storeapi::UpdateInfo>{};
    return base::Fail(base::Wrap("brew outdated", out.error()));
  }
  auto outdated = DecodeOutdated(*out);
  if (!outdated) return base::Fail(base::Wrap("brew outdated parse", outdated.error()));

  std::vector<storeapi::UpdateInfo> updates;
  for (const OutdatedFormula& formula : *outdated) {
    storeapi::UpdateInfo update;
    update.PackageID = formula.name;
    update.Name = formula.name;
    update.Backend = storeapi::kBackendBrew;
    update.Scope = scope_;
    // Several versions may be installed side by side; the first one listed is shown, and with none
    // listed the field stays unset.
    if (!formula.installed_versions.empty()) update.CurrentVersion = formula.installed_versions.front();
    // In Homebrew's output the "current" version is the newest one on offer, not the installed
    // one, hence the crossed names.
    update.NewVersion = formula.current_version;
    updates.push_back(std::move(update));
  }
  return storeapi::ListOrAbsent(std::move(updates));
}

// Looks in the package's own directory: name "foo" and version "1.2" give
// <prefix>/Cellar/foo/1.2/share/applications. An empty version drops that one path level.
std::vector<std::string> Adapter::desktopIDs(const std::string& name, const std::string& version) const {
  std::filesystem::path dir = std::filesystem::path(options_.prefix) / "Cellar" / name;
  if (!version.empty()) dir /= version;
  return desktop::IDsIn({(dir / "share" / "applications").string()});
}

base::Result<storeapi::NullableList<storeapi::InstalledPackage>> Adapter::ListInstalled(std::stop_token stop) {
  if (!available()) return base::Fail(port::ErrBackendUnavailable);
  auto out = runCaptured(stop, {"list", "--versions"});
  if (!out) {
    if (platform::EndedUnsuccessfully(out.error())) return storeapi::NullableList<storeapi::InstalledPackage>{};
    return base::Fail(base::Wrap("brew list", out.error()));
  }

  std::vector<storeapi::InstalledPackage> installed;
  for (const std::string& line : base::NonEmptyLines(*out)) {
    // "name version [more versions]"
    const std::vector<std::string_view> fields = base::Fields(line);
    // Guards the access to fields[0] below, for a line that holds no field.
    if (fields.empty()) continue;
    storeapi::InstalledPackage package;
    package.ID = std::string(fields[0]);
    package.AppID = package.ID;
    package.Name = package.ID;
    // "foo 1.2 1.3" gives version "1.2", and desktopIDs then looks only in that version's
    // directory.
    if (fields.size() > 1) package.Version = std::string(fields[1]);
    package.Backend = storeapi::kBackendBrew;
    package.DesktopIDs = desktopIDs(package.ID, package.Version);
    package.Scope = scope_;
    installed.push_back(std::move(package));
  }
  return storeapi::ListOrAbsent(std::move(installed));
}

base::Result<storeapi::NullableList<storeapi::Repository>> Adapter::ListRepositories(std::stop_token stop) {
  if (!available()) return base::Fail(port::ErrBackendUnavailable);
  auto out = runCaptured(stop, {"tap"});
  // Unlike in ListInstalled, an unsuccessful end is an error here and not an empty list.
  if (!out) return base::Fail(base::Wrap("brew tap", out.error()));
  std::vector<storeapi::Repository> taps;
  for (const std::string& line : base::NonEmptyLines(*out)) {
    storeapi::Repository tap;
    tap.ID = line;
    tap.Name = line;
    tap.Backend = storeapi::kBackendBrew;
    tap.Scope = scope_;
    // Homebrew lists only taps that are present and has no switched-off state for them, so each
    // one counts as enabled.
    tap.Enabled = true;
    taps.push_back(std::move(tap));
  }
  return storeapi::ListOrAbsent(std::move(taps));
}

}  // namespace brew
