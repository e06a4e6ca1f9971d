// The JSON member table of every record: one Describe per record lists each
// member's name, the field it maps to and whether it is left out when empty.
// The writer and the reader in json.cpp both walk these tables, so a record's
// JSON form is stated exactly once.
//
// A visitor is called as v(name, field, omit); `P` is the record type, const
// for the writer.
#pragma once

#include <concepts>
#include <type_traits>

#include "pkg/storeapi/records.h"

namespace storeapi::json_detail {

// Matters to the writer only; the reader takes the argument and ignores it. A member left out as
// empty looks the same in the text as one never mentioned, so decoding with UnmarshalInto over a
// filled record keeps the old value there.
enum Omit : bool { kAlwaysWritten = false, kOmitEmpty = true };

// Strips const so that one table serves both the writer and the reader. The match is exact, so a
// record with an embedded base selects its own table and not the one of its base.
template <class P, class T>
concept RecordOf = std::same_as<std::remove_const_t<P>, T>;

// The embedded base part of a record, with the record's constness.
template <class Base, class P>
std::conditional_t<std::is_const_v<P>, const Base, Base>& Embedded(P& p) {
  // Converts to a reference to the base part without copying, so what the reader stores through it
  // lands in the full record.
  return p;
}

// The order of the calls is the order of the members in the text, so moving a line changes what
// Marshal produces. Reading goes by name and does not depend on it.
template <class V, RecordOf<Screenshot> P>
void Describe(V& v, P& p) {
  v("url", p.URL);
  v("thumbnail", p.Thumbnail, kOmitEmpty);
  v("caption", p.Caption, kOmitEmpty);
}

template <class V, RecordOf<Release> P>
void Describe(V& v, P& p) {
  v("version", p.Version);
  v("date", p.Date, kOmitEmpty);
  v("notes", p.Notes, kOmitEmpty);
}

// Every member here can be left out, so an AppStream with nothing set is written as {}.
template <class V, RecordOf<AppStream> P>
void Describe(V& v, P& p) {
  v("developer", p.Developer, kOmitEmpty);
  v("project_group", p.ProjectGroup, kOmitEmpty);
  v("categories", p.Categories, kOmitEmpty);
  v("keywords", p.Keywords, kOmitEmpty);
  v("screenshots", p.Screenshots, kOmitEmpty);
  v("releases", p.Releases, kOmitEmpty);
  v("content_rating", p.ContentRating, kOmitEmpty);
  v("content_rating_age", p.ContentRatingAge, kOmitEmpty);
  v("translations", p.Translations, kOmitEmpty);
  v("origin_remote", p.OriginRemote, kOmitEmpty);
  v("paragraphs", p.Paragraphs, kOmitEmpty);
  v("donation_url", p.DonationURL, kOmitEmpty);
  v("help_url", p.HelpURL, kOmitEmpty);
  v("bugtracker_url", p.BugtrackerURL, kOmitEmpty);
  v("vcs_browser_url", p.VCSBrowserURL, kOmitEmpty);
  v("contribute_url", p.ContributeURL, kOmitEmpty);
  v("translate_url", p.TranslateURL, kOmitEmpty);
  v("verified", p.Verified, kOmitEmpty);
  v("verified_by", p.VerifiedBy, kOmitEmpty);
}

// Only id, name and backend are certain to appear. A size or count of 0 is left out, so the text
// does not tell it from an unknown one.
template <class V, RecordOf<Package> P>
void Describe(V& v, P& p) {
  v("id", p.ID);
  v("name", p.Name);
  v("summary", p.Summary, kOmitEmpty);
  v("description", p.Description, kOmitEmpty);
  v("version", p.Version, kOmitEmpty);
  v("backend", p.Backend);
  v("app_id", p.AppID, kOmitEmpty);
  v("icon_url", p.IconURL, kOmitEmpty);
  v("icon_urls", p.IconURLs, kOmitEmpty);
  v("homepage", p.Homepage, kOmitEmpty);
  v("license", p.License, kOmitEmpty);
  v("size", p.Size, kOmitEmpty);
  v("installed_size", p.InstalledSize, kOmitEmpty);
  v("addon_count", p.AddonCount, kOmitEmpty);
  v("compatible_addon_count", p.CompatibleAddonCount, kOmitEmpty);
  v("recent_downloads", p.RecentDownloads, kOmitEmpty);
  // A record that is present never counts as empty, so this can appear as "appstream":{}.
  v("appstream", p.AppStream, kOmitEmpty);
  v("desktop_ids", p.DesktopIDs, kOmitEmpty);
}

template <class V, RecordOf<SearchSource> P>
void Describe(V& v, P& p) {
  v("backend", p.Backend);
  v("ref", p.Ref);
  v("version", p.Version, kOmitEmpty);
  v("source", p.Source, kOmitEmpty);
  // False is left out here, whereas SearchResult writes its own installed member either way.
  v("installed", p.Installed, kOmitEmpty);
  v("scope", p.Scope, kOmitEmpty);
}

template <class V, RecordOf<SearchResult> P>
void Describe(V& v, P& p) {
  // Hands the same visitor on, so the Package members come first in the same JSON object, not in a
  // nested one. Names added below must differ from Package's: a shared name would be written twice
  // and, on reading, fill both fields.
  Describe(v, Embedded<Package>(p));
  v("sources", p.Sources, kOmitEmpty);
  v("source", p.Source, kOmitEmpty);
  v("installed", p.Installed);
}

template <class V, RecordOf<InstalledPackage> P>
void Describe(V& v, P& p) {
  // The reader still regards InstalledPackage as the current record here, so a bad "name" is
  // reported as InstalledPackage.name. A change to Package's table changes this form as well.
  Describe(v, Embedded<Package>(p));
  v("installed_at", p.InstalledAt);
  v("auto_updates", p.AutoUpdates);
  v("scope", p.Scope);
  v("container_id", p.ContainerID, kOmitEmpty);
}

template <class V, RecordOf<UpdateInfo> P>
void Describe(V& v, P& p) {
  v("package_id", p.PackageID);
  v("name", p.Name);
  v("backend", p.Backend);
  v("scope", p.Scope);
  v("current_version", p.CurrentVersion);
  v("new_version", p.NewVersion);
  v("download_size", p.DownloadSize, kOmitEmpty);
}

template <class V, RecordOf<Operation> P>
void Describe(V& v, P& p) {
  v("id", p.ID);
  v("type", p.Type);
  v("package_id", p.PackageID);
  v("backend", p.Backend);
  v("scope", p.Scope);
  v("state", p.State);
  // Written even at 0, so an operation that has made no progress still shows the member.
  v("progress", p.Progress);
  v("status", p.Status, kOmitEmpty);
  v("error", p.Error, kOmitEmpty);
}

// Nothing is left out, so a repository that is not enabled says "enabled":false outright.
template <class V, RecordOf<Repository> P>
void Describe(V& v, P& p) {
  v("id", p.ID);
  v("name", p.Name);
  v("url", p.URL);
  v("backend", p.Backend);
  v("scope", p.Scope);
  v("enabled", p.Enabled);
}

template <class V, RecordOf<BackendInfo> P>
void Describe(V& v, P& p) {
  v("backend", p.Backend);
  v("available", p.Available);
  v("version", p.Version, kOmitEmpty);
  v("scope", p.Scope);
  // Appears only when true, while available is written in both states.
  v("disabled", p.Disabled, kOmitEmpty);
}

// Shares many names with Package but does not embed it, so a change to one table has to be
// repeated in the other if both should follow.
template <class V, RecordOf<AddonSummary> P>
void Describe(V& v, P& p) {
  v("id", p.ID);
  v("name", p.Name);
  v("summary", p.Summary, kOmitEmpty);
  v("description", p.Description, kOmitEmpty);
  v("version", p.Version, kOmitEmpty);
  v("installed", p.Installed);
  v("icon_url", p.IconURL, kOmitEmpty);
  v("icon_urls", p.IconURLs, kOmitEmpty);
  v("size", p.Size, kOmitEmpty);
  v("homepage", p.Homepage, kOmitEmpty);
  v("license", p.License, kOmitEmpty);
}

template <class V, RecordOf<CategoryCount> P>
void Describe(V& v, P& p) {
  v("name", p.Name);
  // A count of 0 is still written, although an empty apps member is dropped.
  v("count", p.Count);
  v("apps", p.Apps, kOmitEmpty);
}

template <class V, RecordOf<AppImageVersion> P>
void Describe(V& v, P& p) {
  v("name", p.Name);
  v("version", p.Version);
  v("path", p.Path);
  // Unlike the size of a Package, a size of 0 is written here.
  v("size", p.Size);
  v("archived_at", p.ArchivedAt);
}

template <class V, RecordOf<OSDeployment> P>
void Describe(V& v, P& p) {
  // The one member that is always present; booted and pinned show up only when true.
  v("image", p.Image);
  v("version", p.Version, kOmitEmpty);
  v("digest", p.Digest, kOmitEmpty);
  v("timestamp", p.Timestamp, kOmitEmpty);
  v("booted", p.Booted, kOmitEmpty);
  v("pinned", p.Pinned, kOmitEmpty);
}

template <class V, RecordOf<OSStatus> P>
void Describe(V& v, P& p) {
  v("booted", p.Booted, kOmitEmpty);
  v("staged", p.Staged, kOmitEmpty);
  v("rollback", p.Rollback, kOmitEmpty);
  v("update_available", p.UpdateAvailable, kOmitEmpty);
  v("available_version", p.AvailableVersion, kOmitEmpty);
}

// --- Settings ----------------------------------------------------------------

template <class V, RecordOf<PollerSettings> P>
void Describe(V& v, P& p) {
  v("interval", p.Interval, kOmitEmpty);
  // False is left out, so such a text decoded over settings that have notify on leaves it on.
  v("notify", p.Notify, kOmitEmpty);
}

template <class V, RecordOf<UpdateSettings> P>
void Describe(V& v, P& p) {
  v("auto", p.Auto, kOmitEmpty);
  v("cron", p.Cron, kOmitEmpty);
}

template <class V, RecordOf<OSSettings> P>
void Describe(V& v, P& p) {
  v("check", p.Check, kOmitEmpty);
  v("auto", p.Auto, kOmitEmpty);
}

template <class V, RecordOf<NixPolicy> P>
void Describe(V& v, P& p) {
  v("allow_unfree", p.AllowUnfree, kOmitEmpty);
  v("allow_broken", p.AllowBroken, kOmitEmpty);
  v("allow_insecure", p.AllowInsecure, kOmitEmpty);
  v("accept_license", p.AcceptLicense, kOmitEmpty);
  v("show_developer_packages", p.ShowDeveloperPackages, kOmitEmpty);
}

// These are written even when false, unlike the members of NixPolicy, so the text of a BrewPolicy
// can also switch a flag off when decoded over an existing value.
template <class V, RecordOf<BrewPolicy> P>
void Describe(V& v, P& p) {
  v("no_auto_update", p.NoAutoUpdate);
  v("no_analytics", p.NoAnalytics);
  v("no_install_cleanup", p.NoInstallCleanup);
}

template <class V, RecordOf<BackendPolicies> P>
void Describe(V& v, P& p) {
  v("nix", p.Nix);
  v("brew", p.Brew);
}

template <class V, RecordOf<SourceSettings> P>
void Describe(V& v, P& p) {
  // A source that is not disabled is written as {}.
  v("disabled", p.Disabled, kOmitEmpty);
}

template <class V, RecordOf<DaemonSettings> P>
void Describe(V& v, P& p) {
  // Each section is passed as a field of its own and not through Embedded, so it nests under its
  // name instead of merging into the outer object.
  v("poller", p.Poller);
  v("updates", p.Updates);
  v("os", p.OS);
  v("backend", p.Backend);
  v("sources", p.Sources);
}

template <class V, RecordOf<AppImageSettings> P>
void Describe(V& v, P& p) {
  v("storage_dir", p.StorageDir, kOmitEmpty);
  // A value of 0 is left out and so cannot be told from an unset one in the text.
  v("versions_kept", p.VersionsKept, kOmitEmpty);
  v("conflict", p.Conflict, kOmitEmpty);
}

// --- Priorities ----------------------------------------------------------------

template <class V, RecordOf<PriorityRule> P>
void Describe(V& v, P& p) {
  // Written even when there is nothing in it: an empty list gives [], an absent optional one null.
  v("order", p.Order);
}

template <class V, RecordOf<Priority> P>
void Describe(V& v, P& p) {
  v("allow_user_override", p.AllowUserOverride);
  v("default", p.Default);
  v("category", p.Category);
  v("app", p.App);
}

template <class V, RecordOf<EffectivePriority> P>
void Describe(V& v, P& p) {
  // Priority's four members come first and share one object with the two below, so a text written
  // from a Priority can also be read as an EffectivePriority, leaving those two unchanged.
  Describe(v, Embedded<Priority>(p));
  v("system_override", p.SystemOverride);
  v("has_user_file", p.HasUserFile);
}

}  // namespace storeapi::json_detail
