// The catalogue and installed queries, update checks and updates, update
// sources, and the one catalogue repository.
#include <sys/stat.h>

#include "internal/adapter/appimage/adapter.h"
#include "internal/adapter/appimage/feed.h"
#include "internal/adapter/appimage/names.h"
#include "internal/adapter/appimage/providers/config.h"
#include "internal/adapter/appstream/markup.h"
#include "internal/core/port/errors.h"
#include "pkg/base/text.h"
#include "pkg/storeapi/json.h"

namespace appimage {

namespace {

constexpr std::size_t kSummaryMaxBytes = 200;
constexpr int kMaxSearchResults = 200;

// A catalogue row (id, name, description, homepage) as a package.
storeapi::Package CataloguePackage(const storage::Row& row) {
  storeapi::Package package;
  package.ID = row.Text(0);
  package.AppID = package.ID;
  package.Name = row.Text(1);
  const appstream::SummarySplit split = appstream::SplitSummary(row.Text(2), kSummaryMaxBytes);
  package.Summary = split.Summary;
  // A text that fits the summary whole is not repeated as the description.
  if (split.Text != split.Summary) package.Description = split.Text;
  package.Homepage = row.Text(3);
  package.Backend = storeapi::kBackendAppImage;
  return package;
}

// Fills what is still empty in `package` from the metadata the AppImage of
// `row` carried.
void applyEmbeddedAppStream(storeapi::Package& package, const installedRow& row) {
  // Each field is filled only when empty, so values set by the caller win over the embedded
  // metadata.
  if (package.Summary.empty()) package.Summary = row.asSummary;
  if (package.Description.empty()) package.Description = row.asDescription;
  if (package.IconURL.empty() && !row.asIcon.empty()) package.IconURL = row.asIcon;
  if (!package.AppStream && !row.asJSON.empty()) {
    // Metadata that does not decode is dropped, and the package is still returned without it.
    if (auto decoded = storeapi::Unmarshal<storeapi::AppStream>(row.asJSON)) package.AppStream = std::move(*decoded);
  }
}

// The installed row as a package, with its embedded metadata.
storeapi::Package InstalledPackage(const installedRow& row) {
  storeapi::Package package;
  package.ID = row.name;
  package.AppID = row.name;
  package.Name = row.displayName;
  package.Version = row.version;
  package.Backend = storeapi::kBackendAppImage;
  applyEmbeddedAppStream(package, row);
  return package;
}

// The installed app `name` as a package.
base::Result<storeapi::Package> lookupInstalled(storage::Database& db, const std::string& name) {
  auto row = lookupInstalledFull(db, name);
  if (!row) return base::Fail(row.error());
  return InstalledPackage(*row);
}

bool IsWebAddress(std::string_view url) {
  const std::string lower = base::ToLower(url);
  return lower.starts_with("http://") || lower.starts_with("https://");
}

}  // namespace

// --- catalogue ----------------------------------------------------------------------

base::Result<storeapi::NullableList<storeapi::SearchResult>> Adapter::Search(std::stop_token,
                                                                             const std::string& query) {
  const std::string trimmed(base::TrimSpace(query));
  // A blank query would otherwise become the pattern "%%", which matches every name.
  if (trimmed.empty()) return storeapi::NullableList<storeapi::SearchResult>();
  // The query is lowercased to match lower() in the SQL, and the percent signs allow a match
  // anywhere: " GIMP " becomes "%gimp%". The pattern is passed as a parameter, while the limit is
  // a constant of this file and is written into the statement.
  const std::string pattern = "%" + base::ToLower(trimmed) + "%";
  auto rows = db_.Query(
      "SELECT id, name, description, homepage FROM appimage_catalog "
      "WHERE lower(name) LIKE ? OR lower(description) LIKE ? ORDER BY name LIMIT " +
          std::to_string(kMaxSearchResults),
      {pattern, pattern});
  if (!rows) return base::Fail(base::Wrap("catalog search", rows.error()));
  if (rows->empty()) return storeapi::NullableList<storeapi::SearchResult>();
  std::vector<storeapi::SearchResult> results;
  for (const storage::Row& row : *rows) {
    storeapi::SearchResult result;
    // Assigns just the Package base part of the result; the field that a search result adds is set
    // next.
    static_cast<storeapi::Package&>(result) = CataloguePackage(row);
    result.Source = "appimagehub";
    results.push_back(std::move(result));
  }
  return storeapi::NullableList<storeapi::SearchResult>(std::move(results));
}

base::Result<std::optional<storeapi::Package>> Adapter::GetDetails(std::stop_token, const std::string& id) {
  auto row = db_.QueryRow("SELECT id, name, description, homepage FROM appimage_catalog WHERE id = ?", {id});
  if (!row) return base::Fail(base::Wrap("get catalog", row.error()));
  // The catalogue wins over the installed row, so for an app found in both, the answer carries the
  // catalogue's data and no installed version.
  if (*row) return std::optional<storeapi::Package>(CataloguePackage(**row));
  auto installed = lookupInstalled(db_, id);
  if (!installed) return base::Fail(base::WithDetail(port::ErrPackageNotFound, id));
  return std::optional<storeapi::Package>(std::move(*installed));
}

base::Result<storeapi::NullableList<storeapi::InstalledPackage>> Adapter::ListInstalled(std::stop_token) {
  auto rows = listInstalledFull(db_);
  if (!rows) return base::Fail(rows.error());
  std::vector<storeapi::InstalledPackage> installed;
  // A null list from the database layer is treated as no rows. Unlike Search, this method then
  // returns a list built from an empty vector, not a default-constructed one.
  for (const installedRow& row : rows->value_or(std::vector<installedRow>{})) {
    storeapi::InstalledPackage package;
    static_cast<storeapi::Package&>(package) = InstalledPackage(row);
    // Only the file name is given out as the desktop ID, without its directory.
    if (!row.desktopFile.empty()) package.DesktopIDs = {BaseName(row.desktopFile)};
    package.InstalledAt = row.installedAt;
    package.Scope = scope_;
    installed.push_back(std::move(package));
  }
  return storeapi::NullableList<storeapi::InstalledPackage>(std::move(installed));
}

// --- repository ------------------------------------------------------------------

base::Result<storeapi::NullableList<storeapi::Repository>> Adapter::ListRepositories(std::stop_token) {
  // Built anew on each call, so the URL is the feed address in force at that moment. The ID is the
  // same text that Search puts in Source.
  return storeapi::NullableList<storeapi::Repository>({storeapi::Repository{
      .ID = "appimagehub", .Name = "AppImageHub", .URL = feedURL(), .Backend = storeapi::kBackendAppImage,
      .Scope = scope_, .Enabled = true}});
}

// There is one feed, so adding a repository replaces its address and the given name is ignored.
// The address is checked before the lock is taken, and a refused one leaves the old feed in place.
// Nothing is downloaded here; Refresh does that.
base::Result<void> Adapter::AddRepository(std::stop_token, const std::string&, const std::string& url) {
  if (url.empty()) return base::Fail("feed url required");
  if (!IsWebAddress(url)) return base::Fail("feed url must be an http or https address");
  std::lock_guard lock(feed_mu_);
  feed_url_ = url;
  return base::Ok();
}

base::Result<void> Adapter::RemoveRepository(std::stop_token, const std::string&) {
  std::lock_guard lock(feed_mu_);
  // Removal goes back to the default address, so a feed address remains for the next Refresh. The
  // catalogue rows already stored are not touched here.
  feed_url_ = options_.default_feed_url;
  return base::Ok();
}

base::Result<void> Adapter::Refresh(std::stop_token stop) {
  // The client is made for this one call from the feed's own options, with the configured CA file
  // added.
  platform::HttpClientOptions client_options = FeedClientOptions();
  client_options.ca_file = options_.ca_file;
  const platform::HttpClient client(client_options);
  return fetchAndStoreFeed(stop, db_, feedURL(), client);
}

// --- updates ----------------------------------------------------------------------

std::optional<Adapter::ProviderChoice> Adapter::providerFor(const installedRow& row) const {
  // No provider, a name the registry does not know and a configuration that does not decode all
  // give nullopt. CheckUpdates then skips the app, and ApplyUpdate falls back to the recorded
  // source address.
  if (row.updateProvider.empty()) return std::nullopt;
  auto provider = registry_.ByName(row.updateProvider);
  if (!provider) return std::nullopt;
  auto config = providers::UnmarshalConfig(row.updateConfig);
  if (!config) return std::nullopt;
  return ProviderChoice{*provider, std::move(*config)};
}

base::Result<storeapi::NullableList<storeapi::UpdateInfo>> Adapter::CheckUpdates(std::stop_token stop) {
  auto rows = listInstalledFull(db_);
  if (!rows) return base::Fail(rows.error());
  std::vector<storeapi::UpdateInfo> updates;
  for (const installedRow& row : rows->value_or(std::vector<installedRow>{})) {
    const auto choice = providerFor(row);
    if (!choice) continue;
    providers::Current current{.Path = row.appimagePath, .Version = row.version};
    struct stat st {};
    // If the file cannot be examined, the size stays 0, meaning unknown, and a provider that
    // compares sizes reports no update. The hashes are left empty, so no provider can compare by
    // them here.
    if (::stat(row.appimagePath.c_str(), &st) == 0) current.Size = st.st_size;
    auto available = choice->provider->IsUpdateAvailable(stop, choice->config, current);
    // A failed check counts as no update, so one unreachable server does not hide the updates of
    // the other apps.
    if (!available || !*available) continue;
    std::string new_version;
    // IsUpdateAvailable answers only yes or no, so the release is resolved again for its version.
    // If that fails, the update is still listed with an empty new version. Storing the version in
    // the row is best effort: its result is discarded and the list does not depend on it.
    if (auto release = choice->provider->Resolve(stop, choice->config)) {
      new_version = release->Version;
      (void)db_.Exec("UPDATE appimages SET available_version = ? WHERE name = ?", {new_version, row.name});
    }
    updates.push_back(storeapi::UpdateInfo{.PackageID = row.name, .Name = row.displayName,
                                           .Backend = storeapi::kBackendAppImage, .Scope = scope_,
                                           .CurrentVersion = row.version, .NewVersion = new_version});
  }
  if (updates.empty()) return storeapi::NullableList<storeapi::UpdateInfo>();
  return storeapi::NullableList<storeapi::UpdateInfo>(std::move(updates));
}

base::Result<void> Adapter::ApplyUpdate(std::stop_token stop, const std::string& op_id, const std::string& name) {
  // Taken before the row is read and kept until the function returns, so the row, the download and
  // the installation all fall under the same claim on the name.
  auto claim = busy_.Take(name);
  if (!claim) return base::Fail(claim.error());
  auto row = lookupInstalledFull(db_, name);
  if (!row) return base::Fail(row.error());
  // The recorded addresses are the starting point; a provider's answer replaces all of these
  // values, including the zsync address when the provider knows none.
  std::string url = row->sourceURL;
  std::string zsync_url = row->zsyncURL;
  std::string version;
  std::string sha256;
  std::int64_t size = 0;
  if (const auto choice = providerFor(*row)) {
    progress(op_id, "resolving update for " + name);
    auto release = choice->provider->Resolve(stop, choice->config);
    // A provider that fails ends the update. The recorded address is not tried instead, as it may
    // point to the release that is already installed.
    if (!release) {
      return base::Fail(base::Wrap("resolve update " + name + " (" + std::string(choice->provider->Name()) + ")",
                                   release.error()));
    }
    url = release->DownloadURL;
    zsync_url = release->ZsyncURL;
    version = release->Version;
    sha256 = release->SHA256;
    size = release->Size;
  }
  if (url.empty()) return base::Fail("update " + name + ": no recorded source url and no UpdateProvider configured");
  // Declared before the staging, because stageDownload and place both receive the same log.
  UndoLog undo(db_, name);
  auto staged = stageDownload(stop, op_id, Source{.name = name, .url = url, .zsync_url = zsync_url,
                                                  .version = version, .sha256 = sha256, .size = size},
                              undo);
  if (!staged) return base::Fail(staged.error());
  // An update does not archive the version it replaces: the new file is moved
  // over it once it is known to unpack.
  const Replaced replaced{.row = *row, .keep_update_source = true};
  return place(stop, op_id, *staged, &replaced, undo);
}

// Every app with a source is downloaded and installed again, whether or not a
// check lists it: an app installed from a plain address has no provider to ask.
// One app's failure is reported and the loop goes on; only when every app tried
// failed does the operation fail, so a failure never reads as success.
base::Result<void> Adapter::ApplyAllUpdates(std::stop_token stop, const std::string& op_id) {
  auto rows = listInstalledFull(db_);
  if (!rows) return base::Fail(rows.error());
  // A null list means that nothing is installed, which counts as success.
  if (!*rows) return base::Ok();
  std::size_t tried = 0;
  std::vector<std::string> failures;
  for (const installedRow& row : **rows) {
    // With neither an address nor a provider, ApplyUpdate could only fail, so such an app is not
    // counted as tried.
    if (row.sourceURL.empty() && row.updateProvider.empty()) continue;
    ++tried;
    // ApplyUpdate reads the row again by name under its own claim, so this list serves only to
    // choose the apps and may be out of date by the time its later entries are reached.
    if (auto applied = ApplyUpdate(stop, op_id, row.name); !applied) {
      const std::string failure = row.name + ": " + applied.error().Text();
      progress(op_id, "failed " + failure);
      failures.push_back(failure);
    }
  }
  // With three tried and two failed, 2 < 3 gives success; with two of two failed, the operation
  // fails. When nothing was tried, 0 < 0 is false, so the second test is needed to return success.
  if (failures.size() < tried || tried == 0) return base::Ok();
  std::string joined;
  for (const std::string& failure : failures) joined += (joined.empty() ? "" : "; ") + failure;
  return base::Fail("every update failed: " + joined);
}

// --- update sources ---------------------------------------------------------------

base::Result<void> Adapter::SetUpdateSource(std::stop_token, const std::string& name, const std::string& config_json) {
  // Every check comes before the write, so a refused configuration leaves the stored one as it
  // was.
  auto config = providers::UnmarshalConfig(config_json);
  if (!config) return base::Fail(config.error());
  if (config->Provider.empty()) return base::Fail("config missing provider");
  auto provider = registry_.ByName(config->Provider);
  if (!provider) return base::Fail(provider.error());
  // Only the FTP provider speaks anything but http and https.
  if (!config->URL.empty() && config->Provider != "ftp" && !IsWebAddress(config->URL)) {
    return base::Fail("update source url must be an http or https address");
  }
  // The provider name is stored in its own column as well, where providerFor looks first. The JSON
  // is stored exactly as given, not written anew from the decoded form.
  auto updated = db_.Exec("UPDATE appimages SET update_provider = ?, update_config = ? WHERE name = ?",
                          {config->Provider, config_json, name});
  if (!updated) return base::Fail(base::Wrap("set update source", updated.error()));
  // An UPDATE that matches no row is not an SQL error, so the change count is what reveals an
  // unknown name.
  if (updated->changes == 0) return base::Fail(base::WithDetail(port::ErrPackageNotFound, name));
  return base::Ok();
}

base::Result<void> Adapter::ClearUpdateSource(std::stop_token, const std::string& name) {
  // Both columns are cleared in one statement, so a provider name is never left without its
  // configuration. The recorded source address stays, and ApplyUpdate can still use it.
  auto updated =
      db_.Exec("UPDATE appimages SET update_provider = NULL, update_config = NULL WHERE name = ?", {name});
  if (!updated) return base::Fail(base::Wrap("clear update source", updated.error()));
  if (updated->changes == 0) return base::Fail(base::WithDetail(port::ErrPackageNotFound, name));
  return base::Ok();
}

}  // namespace appimage
