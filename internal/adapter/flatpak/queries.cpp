// The read side of the backend: each query runs at most one captured command
// and completes the tool's terse rows from the catalogue index, the
// installation on disk and, for details, the install statistics.
#include <algorithm>

#include "internal/adapter/flathub/stats.h"
#include "internal/adapter/flatpak/adapter.h"
#include "internal/adapter/flatpak/disk_icons.h"
#include "internal/adapter/flatpak/output_parsing.h"
#include "internal/desktop/desktop_ids.h"
#include "pkg/base/text.h"

namespace flatpak {

// Never fails: when the command cannot run or exits with an error, the result still names the
// backend and scope, and Available keeps its initial value.
storeapi::BackendInfo Adapter::Info(std::stop_token stop) {
  storeapi::BackendInfo info;
  info.Backend = storeapi::kBackendFlatpak;
  info.Scope = scope_;
  // The one command without a scope flag.
  platform::Command command;
  command.program = options_.program;
  command.args = {"--version"};
  auto out = platform::RunCaptured(command, {}, stop);
  if (!out) return info;
  std::string_view version = out->out;
  // "Flatpak 1.14.10" loses its first eight characters and leaves "1.14.10"; output without that
  // prefix is kept whole.
  if (version.starts_with("Flatpak ")) version.remove_prefix(8);
  info.Available = true;
  info.Version = std::string(base::TrimSpace(version));
  return info;
}

// Completes a package from the catalogue without overriding the tool: a text is copied only into
// an empty field, so callers set the tool's values first. The add-on count is the exception. It is
// overwritten, and before the lookup, so it is set even for an id without a catalogue entry.
void Adapter::enrich(storeapi::Package& package) const {
  if (!index_) return;
  package.AddonCount = index_->AddonCount(package.AppID);
  const std::optional<appstream::Enriched> entry = index_->Lookup(package.AppID);
  if (!entry) return;
  auto fill = [](std::string& field, const std::string& value) {
    if (field.empty()) field = value;
  };
  fill(package.Name, entry->Name);
  fill(package.Summary, entry->Summary);
  fill(package.Description, entry->Description);
  fill(package.IconURL, entry->IconURL);
  fill(package.Homepage, entry->Homepage);
  fill(package.License, entry->License);
  if (!package.AppStream) package.AppStream = entry->AppStream;
  if (package.IconURLs.empty() && !entry->IconURLs.empty()) package.IconURLs = entry->IconURLs;
}

// Needs package.AppStream, which enrich sets, so it has to run after enrich. Packages whose origin
// is not "flathub", in any letter case, return before the statistics are asked.
void Adapter::fillDownloads(std::stop_token stop, storeapi::Package& package) const {
  if (!stats_ || package.AppID.empty() || !package.AppStream) return;
  if (base::ToLower(package.AppStream->OriginRemote) != "flathub") return;
  package.RecentDownloads = stats_->InstallsLastMonth(stop, package.AppID);
}

// Unlike enrich this replaces what is there: icons found on disk win over the catalogue's URLs.
// When none are found the catalogue's stay.
void Adapter::fillDiskIcons(storeapi::Package& package) const {
  if (package.IconURL.starts_with("file://")) return;
  auto installation = installationDir();
  if (!installation) return;
  std::optional<DiskIcons> icons = diskIcons(*installation, package.AppID);
  if (!icons) return;
  package.IconURL = icons->best;
  package.IconURLs = std::move(icons->by_size);
}

// Works on the whole list at once, because the owner of an entry can only be chosen when all
// installed ids are known.
void Adapter::fillDesktopIDs(std::vector<storeapi::InstalledPackage>& installed) const {
  auto installation = installationDir();
  if (!installation) return;
  for (const std::string& desktop_id : desktop::IDsIn({*installation + "/exports/share/applications"})) {
    // The app with the longest id that, followed by ".", begins the entry's id.
    storeapi::InstalledPackage* owner = nullptr;
    for (storeapi::InstalledPackage& package : installed) {
      // The added "." stops "org.game.Chess" from claiming "org.game.ChessPlus.desktop".
      // "org.app.Editor.Viewer.desktop" matches both "org.app.Editor" and "org.app.Editor.Viewer"
      // when both are installed, and the longer id gets it.
      if (!desktop_id.starts_with(package.AppID + ".")) continue;
      if (owner == nullptr || package.AppID.size() > owner->AppID.size()) owner = &package;
    }
    if (owner != nullptr) owner->DesktopIDs.push_back(desktop_id);
  }
  for (storeapi::InstalledPackage& package : installed) {
    std::sort(package.DesktopIDs.begin(), package.DesktopIDs.end());
  }
}

base::Result<storeapi::NullableList<storeapi::SearchResult>> Adapter::Search(std::stop_token stop,
                                                                             const std::string& query) {
  if (base::TrimSpace(query).empty()) return storeapi::NullableList<storeapi::SearchResult>{};
  // "--" ends the options, so a query that begins with "-" is still read as search text. The query
  // goes out untrimmed.
  auto out = runCaptured(stop, {"search", "--columns=application,name,version,description,remotes", "--", query});
  if (!out) {
    // A tool that ran and exited with an error counts as no match; one that could not be started
    // is reported as an error.
    if (platform::EndedUnsuccessfully(out.error())) return storeapi::NullableList<storeapi::SearchResult>{};
    return base::Fail(base::Wrap("flatpak search", out.error()));
  }
  std::vector<storeapi::SearchResult> results;
  for (const std::string& line : base::NonEmptyLines(*out)) {
    const std::vector<std::string> columns = splitColumns(line, 5);
    // A row needs an id and a name. This also drops messages without a tab that are mixed into the
    // output.
    if (columns.size() < 2) continue;
    storeapi::SearchResult result;
    result.ID = columns[0];
    result.AppID = columns[0];
    result.Name = columns[1];
    result.Version = fieldOrEmpty(columns, 2);
    result.Summary = fieldOrEmpty(columns, 3);
    result.Backend = storeapi::kBackendFlatpak;
    result.Source = fieldOrEmpty(columns, 4);
    enrich(result);
    results.push_back(std::move(result));
  }
  return storeapi::ListOrAbsent(std::move(results));
}

// The fallback for an app the tool gives no details for. It adds no disk icons and no compatible
// add-on count.
storeapi::Package Adapter::detailsFromIndex(std::stop_token stop, const std::string& id) const {
  storeapi::Package package;
  package.ID = id;
  package.AppID = id;
  package.Backend = storeapi::kBackendFlatpak;
  enrich(package);
  // The id stands in only after enrich; set earlier, it would keep the catalogue's name out.
  if (package.Name.empty()) package.Name = id;
  fillDownloads(stop, package);
  return package;
}

base::Result<std::optional<storeapi::Package>> Adapter::GetDetails(std::stop_token stop,
                                                                   const std::string& package_id) {
  auto out = runCaptured(stop, {"info", "--", package_id});
  // Any failure of the command, even a missing program, leads to the catalogue, so this method
  // returns neither an error nor an empty optional.
  if (!out) return std::optional<storeapi::Package>(detailsFromIndex(stop, package_id));

  storeapi::Package package;
  package.ID = package_id;
  package.AppID = package_id;
  package.Backend = storeapi::kBackendFlatpak;
  // Keys match in any letter case and a later line overwrites an earlier one. Other keys, such as
  // "Homepage", are skipped, and the catalogue fills those fields.
  for (const std::string& line : base::NonEmptyLines(*out)) {
    const std::optional<KeyValue> kv = splitKV(line);
    // The title line, such as "Editor - edits", has no colon and is passed over here.
    if (!kv) continue;
    const std::string key = base::ToLower(kv->key);
    if (key == "id") {
      package.ID = kv->value;
      package.AppID = kv->value;
    } else if (key == "name") {
      package.Name = kv->value;
    } else if (key == "license") {
      package.License = kv->value;
    } else if (key == "summary") {
      package.Summary = kv->value;
    } else if (key == "version") {
      package.Version = kv->value;
    } else if (key == "installed") {
      // An unreadable size leaves the field as it was and does not fail the whole query.
      if (auto size = parseSize(kv->value)) package.InstalledSize = *size;
    } else if (key == "description") {
      package.Description = kv->value;
    }
  }
  // The order matters: enrich provides the AddonCount and AppStream that the steps below test, and
  // its IconURL may then be replaced by a disk icon.
  enrich(package);
  if (package.Name.empty()) package.Name = package_id;
  fillDiskIcons(package);
  if (package.AddonCount > 0) package.CompatibleAddonCount = compatibleAddonCount(package.AppID);
  fillDownloads(stop, package);
  return std::optional<storeapi::Package>(std::move(package));
}

base::Result<storeapi::NullableList<storeapi::UpdateInfo>> Adapter::CheckUpdates(std::stop_token stop) {
  auto out = runCaptured(stop, {"remote-ls", "--updates", "--columns=application,version,origin"});
  if (!out) {
    // As in Search, a tool that exits with an error means an absent list.
    if (platform::EndedUnsuccessfully(out.error())) return storeapi::NullableList<storeapi::UpdateInfo>{};
    return base::Fail(base::Wrap("flatpak remote-ls --updates", out.error()));
  }
  std::vector<storeapi::UpdateInfo> updates;
  for (const std::string& line : base::NonEmptyLines(*out)) {
    // A row with only an id is kept, with an empty new version; splitColumns guarantees
    // columns[0]. The id also serves as name, since no name column is requested.
    const std::vector<std::string> columns = splitColumns(line, 3);
    storeapi::UpdateInfo update;
    update.PackageID = columns[0];
    update.Name = columns[0];
    update.NewVersion = fieldOrEmpty(columns, 1);
    update.Backend = storeapi::kBackendFlatpak;
    update.Scope = scope_;
    updates.push_back(std::move(update));
  }
  return storeapi::ListOrAbsent(std::move(updates));
}

base::Result<storeapi::NullableList<storeapi::InstalledPackage>> Adapter::ListInstalled(std::stop_token stop) {
  auto out = runCaptured(stop, {"list", "--app", "--columns=application,name,version,branch,arch,size,origin"});
  // Here an unsuccessful exit is an error too, so a failed listing cannot pass for a system
  // without apps.
  if (!out) return base::Fail(base::Wrap("flatpak list", out.error()));
  std::vector<storeapi::InstalledPackage> installed;
  for (const std::string& line : base::NonEmptyLines(*out)) {
    const std::vector<std::string> columns = splitColumns(line, 7);
    if (columns.size() < 2) continue;
    storeapi::InstalledPackage package;
    package.ID = columns[0];
    package.AppID = columns[0];
    package.Name = columns[1];
    package.Version = fieldOrEmpty(columns, 2);
    package.Backend = storeapi::kBackendFlatpak;
    // Column 5 is the size. Text that parseSize refuses counts as 0, the same as "?" or a missing
    // column.
    const int64_t size = parseSize(fieldOrEmpty(columns, 5)).value_or(0);
    package.Size = size;
    package.InstalledSize = size;
    package.Scope = scope_;
    enrich(package);
    fillDiskIcons(package);
    if (package.AddonCount > 0) package.CompatibleAddonCount = compatibleAddonCount(package.AppID);
    installed.push_back(std::move(package));
  }
  // Runs once after the loop, when the list is complete and no push_back can move the elements it
  // points to.
  fillDesktopIDs(installed);
  return storeapi::ListOrAbsent(std::move(installed));
}

base::Result<storeapi::NullableList<storeapi::Repository>> Adapter::ListRepositories(std::stop_token stop) {
  auto out = runCaptured(stop, {"remotes", "--columns=name,title,url"});
  if (!out) return base::Fail(base::Wrap("flatpak remotes", out.error()));
  std::vector<storeapi::Repository> repositories;
  for (const std::string& line : base::NonEmptyLines(*out)) {
    const std::vector<std::string> columns = splitColumns(line, 3);
    storeapi::Repository repository;
    repository.ID = columns[0];
    repository.Name = fieldOrEmpty(columns, 1);
    repository.URL = fieldOrEmpty(columns, 2);
    repository.Backend = storeapi::kBackendFlatpak;
    repository.Scope = scope_;
    // The requested columns carry no state, so each remote the tool prints is reported as enabled.
    repository.Enabled = true;
    repositories.push_back(std::move(repository));
  }
  return storeapi::ListOrAbsent(std::move(repositories));
}

// Runs no command. Category names are taken as the index holds them, so "Graphics" and "graphics"
// stay separate entries.
base::Result<storeapi::NullableList<storeapi::CategoryCount>> Adapter::ListCategories(std::stop_token) {
  std::vector<storeapi::CategoryCount> categories;
  if (!index_) return categories;
  for (const auto& [name, ids] : index_->CategoryApps()) {
    storeapi::CategoryCount category;
    category.Name = name;
    category.Count = static_cast<int64_t>(ids.size());
    // Apps are written as backend and id, for example "flatpak|org.app.Editor".
    for (const std::string& id : ids) category.Apps.push_back(std::string(storeapi::kBackendFlatpak) + "|" + id);
    categories.push_back(std::move(category));
  }
  return categories;
}

base::Result<storeapi::NullableList<storeapi::SearchResult>> Adapter::SearchByCategory(std::stop_token,
                                                                                       const std::string& category) {
  if (!index_ || base::TrimSpace(category).empty()) return storeapi::NullableList<storeapi::SearchResult>{};
  std::vector<storeapi::SearchResult> results;
  // The index hands over the entry with each id, so the fields are copied directly and enrich is
  // not needed. Version and Description are left unset.
  for (const auto& [id, entry] : index_->AppsInCategory(category)) {
    storeapi::SearchResult result;
    result.ID = id;
    result.AppID = id;
    result.Name = entry.Name.empty() ? id : entry.Name;
    result.Summary = entry.Summary;
    result.IconURL = entry.IconURL;
    result.IconURLs = entry.IconURLs;
    result.Homepage = entry.Homepage;
    result.License = entry.License;
    result.AppStream = entry.AppStream;
    result.Backend = storeapi::kBackendFlatpak;
    result.AddonCount = index_->AddonCount(id);
    result.Source = entry.Remote;
    results.push_back(std::move(result));
  }
  return storeapi::ListOrAbsent(std::move(results));
}

}  // namespace flatpak
