// The read side: backend description, search, details, installed packages and
// the update check.
#include <nlohmann/json.hpp>

#include "internal/adapter/nix/adapter.h"
#include "internal/adapter/nix/json_text.h"
#include "internal/adapter/nix/meta_eval.h"
#include "internal/core/port/errors.h"
#include "internal/desktop/desktop_ids.h"
#include "pkg/base/text.h"

namespace nix {

namespace {

using nlohmann::json;

// How many local search results are completed from metadata.
constexpr std::size_t kEnrichLimit = 50;
// Read without forcing a refresh when search results are completed, so the lock it gives may be an
// earlier one that nix still holds.
constexpr const char* kNixpkgsFlake = "flake:nixpkgs";

// Callers of the list operations get no value instead of an empty list, so "nothing found" has one
// form only.
template <class T>
storeapi::NullableList<T> Nullable(std::vector<T> list) {
  if (list.empty()) return std::nullopt;
  return list;
}

// The id as a literal inside the tool's regular expression, a POSIX extended
// one, so an id such as "a|.*" matches only itself. Only the characters that
// are special there are escaped: that dialect refuses an escape of any other
// ("\/", "\]", "\}"), and a "]" or "}" without its opening partner is an
// ordinary character.
std::string EscapeRegex(std::string_view text) {
  static constexpr std::string_view kSpecial = ".[\\()*+?{|^$";
  std::string escaped;
  // For example, "gtk+" becomes "gtk\+" and "a.b" becomes "a\.b", while "-" and "_" pass
  // unchanged.
  for (char c : text) {
    if (kSpecial.find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// One entry of a "search --json" reply.
struct SearchHit {
  // The full attribute path as the tool gives it. The library filter looks at this form, while
  // PackageOf derives the package id from it.
  std::string key;
  std::string pname;
  std::string version;
  std::string description;
};

// Parse and type exceptions of the JSON library become failures here, so callers need no try
// block. A reply of {} is a success with no hits.
base::Result<std::vector<SearchHit>> ParseSearchReply(std::string_view text) {
  try {
    const json reply = json::parse(text);
    // Valid JSON of another kind, such as [], is refused here, since items() would otherwise walk
    // an array with its indexes as keys.
    if (!reply.is_object()) return base::Fail("search reply is not a JSON object");
    std::vector<SearchHit> hits;
    // The library keeps object members sorted by key, so hits come in key order and not in the
    // order the tool printed them.
    for (const auto& [key, value] : reply.items()) {
      hits.push_back({key, jsonText(value, "pname"), jsonText(value, "version"), jsonText(value, "description")});
    }
    return hits;
  } catch (const json::exception& e) {
    return base::Fail(e.what());
  }
}

// The package an entry of a "search --json" reply describes.
storeapi::Package PackageOf(const SearchHit& hit) {
  storeapi::Package package;
  package.ID = stripLegacyPrefix(hit.key);
  package.AppID = package.ID;
  package.Name = hit.pname.empty() ? package.ID : hit.pname;
  package.Version = hit.version;
  package.Summary = hit.description;
  package.Backend = storeapi::kBackendNix;
  return package;
}

}  // namespace

// Never fails: if the version command does, the caller gets the backend and scope alone, with
// Available not set. It asks for the version directly, without the options the other commands get.
storeapi::BackendInfo Adapter::Info(std::stop_token stop) {
  storeapi::BackendInfo info;
  info.Backend = storeapi::kBackendNix;
  info.Scope = scope_;
  platform::Command version;
  version.program = options_.program;
  version.args = {"--version"};
  auto out = platform::RunCaptured(version, platform::CaptureOptions{}, stop);
  if (!out) return info;
  info.Available = true;
  const std::vector<std::string_view> fields = base::Fields(base::TrimSpace(out->out));
  // The version is the third word of the reply. With fewer words the backend still counts as
  // available, just without a version.
  if (fields.size() >= 3) info.Version = std::string(fields[2]);
  return info;
}

base::Result<std::vector<profileElement>> Adapter::listProfileElements(std::stop_token stop) const {
  auto out = runCaptured(stop, Args{{"profile", "list", "--json"}, {}});
  if (!out) {
    // A profile that does not exist yet is simply empty.
    if (platform::EndedUnsuccessfully(out.error())) return std::vector<profileElement>{};
    // Other failures, such as a nix that cannot start, are real errors and must not pass for an
    // empty profile.
    return base::Fail(base::Wrap("nix profile list", out.error()));
  }
  auto elements = parseProfileList(*out);
  if (!elements) return base::Fail(base::Wrap("nix profile parse", elements.error()));
  return elements;
}

// Resolves a flake reference to its locked form. Type github with owner o, repo good and rev 1
// gives "github:o/good/1". The result serves as the key for stored metadata, so a change to its
// spelling would make entries saved earlier unreachable.
base::Result<std::string> Adapter::flakeLockedURL(std::stop_token stop, const std::string& flake_ref,
                                                  bool refresh) const {
  Args args{{"flake", "metadata", "--json"}, {flake_ref}};
  if (refresh) args.words.push_back("--refresh");
  auto out = runCaptured(stop, args);
  if (!out) return base::Fail(base::Wrap("nix flake metadata " + flake_ref, out.error()));
  try {
    const json reply = json::parse(*out);
    // A missing "locked" object is read as an empty one and leads on to the fallbacks below. A
    // reply that is not an object makes value() throw, which the handler turns into a parse error.
    const json locked = reply.value("locked", json::object());
    const std::string type = jsonText(locked, "type");
    if (type == "github" || type == "gitlab") {
      return type + ":" + jsonText(locked, "owner") + "/" + jsonText(locked, "repo") + "/" + jsonText(locked, "rev");
    }
    std::string url = jsonText(locked, "url");
    if (!url.empty()) return url;
    // Last resort, when the lock gives neither a known host type nor a URL.
    return jsonText(reply, "revision");
  } catch (const json::exception& e) {
    return base::Fail(base::Wrap("nix flake metadata parse", base::Error(e.what())));
  }
}

// Forces a refresh, because an update check against a remembered lock could miss newer revisions.
base::Result<std::string> Adapter::flakeRev(std::stop_token stop, const std::string& flake_ref) const {
  auto locked = flakeLockedURL(stop, flake_ref, /*refresh=*/true);
  if (!locked) return base::Fail(locked.error());
  return extractRev(*locked);
}

base::Result<storeapi::NullableList<storeapi::SearchResult>> Adapter::Search(std::stop_token stop,
                                                                             const std::string& query) {
  // A blank query ends here, without a request or a run of nix.
  if (base::TrimSpace(query).empty()) return std::nullopt;
  // Taken once, so the online and the local path filter by the same setting even if the policy
  // changes during the search.
  const storeapi::NixPolicy policy = snapshotPolicy();

  auto found = search_api_.Search(stop, query, nixsearch::kDefaultSize);
  // Any successful answer from the service is final, even an empty one; the local search runs only
  // when the request failed.
  if (found) {
    if (policy.ShowDeveloperPackages) return Nullable(std::move(*found));
    std::vector<storeapi::SearchResult> kept;
    for (storeapi::SearchResult& result : *found) {
      if (!isLibraryAttr(result.ID)) kept.push_back(std::move(result));
    }
    return Nullable(std::move(kept));
  }
  log().Debug("nix search API failed, falling back to local", {{"error", found.error()}});

  auto local = searchLocal(stop, query, policy.ShowDeveloperPackages);
  if (!local) return base::Fail(local.error());
  enrichSearchResults(stop, *local);
  return Nullable(std::move(*local));
}

// An unsuccessful exit counts as no matches, so only a tool that could not be run properly or an
// unreadable reply is an error.
base::Result<std::vector<storeapi::SearchResult>> Adapter::searchLocal(std::stop_token stop, const std::string& query,
                                                                       bool show_dev) const {
  auto out = runCaptured(stop, Args{{"search", "nixpkgs", "--json"}, {query}});
  if (!out) {
    if (platform::EndedUnsuccessfully(out.error())) return std::vector<storeapi::SearchResult>{};
    return base::Fail(base::Wrap("nix search", out.error()));
  }
  auto hits = ParseSearchReply(*out);
  if (!hits) return base::Fail(base::Wrap("nix search parse", hits.error()));
  std::vector<storeapi::SearchResult> results;
  for (const SearchHit& hit : *hits) {
    if (!show_dev && isLibraryAttr(hit.key)) continue;
    results.push_back(storeapi::SearchResult{PackageOf(hit), {}, "nixpkgs", false});
  }
  return results;
}

// Completes results in place and only improves them: every failure here leaves the search results
// as they were and is at most logged.
void Adapter::enrichSearchResults(std::stop_token stop, std::vector<storeapi::SearchResult>& results) const {
  if (results.empty() || !meta_) return;
  auto locked = flakeLockedURL(stop, kNixpkgsFlake, /*refresh=*/false);
  if (!locked || locked->empty()) return;

  // Two lists in step: missed_at holds positions in results, missed_ids the ids at those
  // positions. The positions stay valid because results is never resized here.
  std::vector<std::size_t> missed_at;
  std::vector<std::string> missed_ids;
  // With 120 results only positions 0 to 49 are looked up; the other 70 keep what the search gave,
  // which bounds the ids passed to one evaluation.
  for (std::size_t i = 0; i < results.size() && i < kEnrichLimit; ++i) {
    if (auto cached = meta_->Get(stop, *locked, results[i].ID)) {
      applyMeta(results[i], *cached);
    } else {
      missed_at.push_back(i);
      missed_ids.push_back(results[i].ID);
    }
  }
  if (missed_ids.empty()) return;

  auto evaluated = evalFlakeMeta(stop, *locked, missed_ids);
  if (!evaluated) {
    log().Debug("nix search enrich eval failed", {{"error", evaluated.error()}});
    return;
  }
  // A failed write costs only the saving for next time; the values just evaluated are still
  // applied below.
  if (auto stored = meta_->PutBatch(stop, *locked, *evaluated); !stored) {
    log().Debug("nix search enrich cache write failed", {{"error", stored.error()}});
  }
  for (std::size_t i : missed_at) {
    // An id the evaluation did not return keeps its search data.
    auto entry = evaluated->find(results[i].ID);
    if (entry != evaluated->end()) applyMeta(results[i], entry->second);
  }
}

// Tries the saved answer, then the search service, then the local nix. The first two are overlaid
// with what the profile says about the installed package.
base::Result<std::optional<storeapi::Package>> Adapter::GetDetails(std::stop_token stop,
                                                                   const std::string& package_id) {
  const std::string lookup = metaAttr(package_id);
  // The index name is part of the key, so answers saved under another index are not found.
  const std::string index_key = search_api_.Index() + "#2";
  if (es_cache_) {
    if (auto cached = es_cache_->Get(stop, index_key, lookup)) {
      overlayInstalled(stop, *cached, package_id);
      return std::move(*cached);
    }
  }
  auto found = search_api_.GetByAttr(stop, lookup);
  if (found && found->has_value()) {
    storeapi::Package package = static_cast<const storeapi::Package&>(**found);
    // Stored before the overlay, so the saved copy holds only what the service said. Swapping the
    // two lines would keep an installed name and version in the cache after the package is
    // removed.
    if (es_cache_) es_cache_->Put(stop, index_key, lookup, package);
    overlayInstalled(stop, package, package_id);
    return package;
  }
  // Only a failed request is logged. A service that answered but does not know the attribute also
  // goes on to the local lookup.
  if (!found) {
    log().Debug("nix GetDetails API failed, falling back to local", {{"attr", package_id}, {"error", found.error()}});
  }
  auto local = detailsLocal(stop, package_id);
  if (!local) return base::Fail(local.error());
  return std::move(*local);
}

base::Result<storeapi::Package> Adapter::detailsLocal(std::stop_token stop, const std::string& id) const {
  // The anchors and the escaping make this an exact lookup: "a.b" is sent as "^a\.b$" and cannot
  // match "axb" or "a.bc".
  auto out = runCaptured(stop, Args{{"search", "nixpkgs", "--json"}, {"^" + EscapeRegex(id) + "$"}});
  if (!out) return base::Fail(base::Wrap("nix search exact", out.error()));
  auto hits = ParseSearchReply(*out);
  if (!hits) return base::Fail(base::Wrap("nix search parse", hits.error()));
  // An empty reply becomes the not-found error with the id as detail, which callers can tell from
  // a failed run.
  if (hits->empty()) return base::Fail(base::WithDetail(port::ErrPackageNotFound, id));

  storeapi::Package package = PackageOf(hits->front());
  package.Description = package.Summary;

  // A profile that cannot be listed is ignored, since the details are already complete enough to
  // return without stored metadata.
  if (auto elements = listProfileElements(stop)) {
    for (const profileElement& element : *elements) {
      if (element.id == package.ID) applyCachedMeta(stop, package, element);
    }
  }
  return package;
}

// Changes the package only if the profile holds an element with this id; the first match is used.
// A failed listing leaves it untouched.
void Adapter::overlayInstalled(std::stop_token stop, storeapi::Package& package, const std::string& id) const {
  auto elements = listProfileElements(stop);
  if (!elements) return;
  for (const profileElement& element : *elements) {
    if (element.id != id) continue;
    package.ID = element.id;
    package.AppID = element.id;
    // An empty name or version means the profile could not tell, so the value already in the
    // package is kept.
    if (std::string name = displayName(element); !name.empty()) package.Name = std::move(name);
    if (std::string version = parseStorePathVersion(element.storePath, element.id); !version.empty()) {
      package.Version = std::move(version);
    }
    return;
  }
}

// Only reads the store and evaluates nothing. The key is the element's URL and id, the same pair
// refreshMeta groups by, so a refresh is what fills the entries found here.
void Adapter::applyCachedMeta(std::stop_token stop, storeapi::Package& package, const profileElement& element) const {
  if (!meta_) return;
  if (auto cached = meta_->Get(stop, element.url, element.id)) applyMeta(package, *cached);
}

base::Result<storeapi::NullableList<storeapi::InstalledPackage>> Adapter::ListInstalled(std::stop_token stop) {
  auto elements = listProfileElements(stop);
  if (!elements) return base::Fail(elements.error());
  const bool show_dev = snapshotPolicy().ShowDeveloperPackages;

  std::vector<storeapi::InstalledPackage> installed;
  for (const profileElement& element : *elements) {
    // Developer packages are dropped before any metadata lookup, unless the policy asks for them.
    if (!show_dev && isDevPackage(element.id)) continue;
    storeapi::InstalledPackage package;
    package.ID = element.id;
    package.AppID = element.id;
    package.Name = displayName(element);
    package.Version = parseStorePathVersion(element.storePath, element.id);
    package.Backend = storeapi::kBackendNix;
    package.DesktopIDs = desktop::IDsIn(applicationDirs(element.storePaths));
    package.Scope = scope_;
    applyCachedMeta(stop, package, element);
    installed.push_back(std::move(package));
  }
  return Nullable(std::move(installed));
}

base::Result<storeapi::NullableList<storeapi::UpdateInfo>> Adapter::CheckUpdates(std::stop_token stop) {
  auto elements = listProfileElements(stop);
  if (!elements) return base::Fail(elements.error());

  // Grouped by originalURL so that each flake is resolved once, however many elements came from
  // it. The pointers refer into elements, which must stay alive and unchanged until the loops
  // below are done.
  std::map<std::string, std::vector<const profileElement*>> by_flake;
  for (const profileElement& element : *elements) {
    if (!element.originalURL.empty()) by_flake[element.originalURL].push_back(&element);
  }
  std::vector<storeapi::UpdateInfo> updates;
  for (const auto& [flake, group] : by_flake) {
    auto newest = flakeRev(stop, flake);
    // A flake that cannot be resolved is skipped, so one unreachable source does not hide the
    // updates of the others.
    if (!newest || newest->empty()) continue;
    for (const profileElement* element : group) {
      const std::string installed = extractRev(element->url);
      // An update means the revision in the element's url differs from the newest one of its
      // flake. Without an installed revision there is nothing to compare, so no update is claimed.
      if (installed.empty() || installed == *newest) continue;
      storeapi::UpdateInfo update;
      update.PackageID = element->id;
      update.Name = displayName(*element);
      update.Backend = storeapi::kBackendNix;
      update.Scope = scope_;
      update.CurrentVersion = parseStorePathVersion(element->storePath, element->id);
      updates.push_back(std::move(update));
    }
  }
  return Nullable(std::move(updates));
}

}  // namespace nix
