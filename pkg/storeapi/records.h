// The vocabulary that crosses the bus: records, string enumerations, settings
// and priority records. Their JSON forms live in json.h.
//
// Lists and maps that are written as null when absent (rather than omitted) are
// std::optional, so "absent" and "present but empty" stay apart.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <absl/time/time.h>

#include "pkg/base/error.h"
#include "pkg/base/timefmt.h"

namespace storeapi {

// A list result that may be absent (written as null) or present (written as
// an array, "[]" when empty).
template <class T>
using NullableList = std::optional<std::vector<T>>;

// The items, or an absent list when there are none.
template <class T>
NullableList<T> ListOrAbsent(std::vector<T> items) {
  if (items.empty()) return std::nullopt;
  return items;
}

// --- String enumerations (text types; any text is accepted when read) -------

// Name of a package source.
using Backend = std::string;
inline constexpr const char* kBackendFlatpak = "flatpak";
inline constexpr const char* kBackendNix = "nix";
inline constexpr const char* kBackendAppImage = "appimage";
inline constexpr const char* kBackendBrew = "brew";
inline constexpr const char* kBackendDistrobox = "distrobox";
inline constexpr const char* kBackendWaydroid = "waydroid";
inline constexpr const char* kBackendWine = "wine";

using Scope = std::string;
inline constexpr const char* kScopeUser = "user";
inline constexpr const char* kScopeSystem = "system";

using Category = std::string;

using OperationType = std::string;
inline constexpr const char* kOpInstall = "install";
inline constexpr const char* kOpUninstall = "uninstall";
inline constexpr const char* kOpUpdate = "update";
inline constexpr const char* kOpOSUpgrade = "os-upgrade";
inline constexpr const char* kOpOSRollback = "os-rollback";
inline constexpr const char* kOpOSSwitch = "os-switch";

using OperationState = std::string;
inline constexpr const char* kStatePending = "pending";
inline constexpr const char* kStateRunning = "running";
inline constexpr const char* kStateCompleted = "completed";
inline constexpr const char* kStateFailed = "failed";

using ConflictMode = std::string;
inline constexpr const char* kConflictError = "error";
inline constexpr const char* kConflictReplace = "replace";
inline constexpr const char* kConflictKeepBoth = "keep-both";

// --- Package records ---------------------------------------------------------

struct Screenshot {
  std::string URL;
  std::string Thumbnail;
  std::string Caption;
  bool operator==(const Screenshot&) const = default;
};

struct Release {
  std::string Version;
  std::string Date;
  std::string Notes;
  bool operator==(const Release&) const = default;
};

struct AppStream {
  std::string Developer;
  std::string ProjectGroup;
  std::vector<std::string> Categories;
  std::vector<std::string> Keywords;
  std::vector<Screenshot> Screenshots;
  std::vector<Release> Releases;
  std::string ContentRating;
  int64_t ContentRatingAge = 0;
  std::vector<std::string> Translations;
  std::string OriginRemote;
  std::vector<std::string> Paragraphs;
  std::string DonationURL;
  std::string HelpURL;
  std::string BugtrackerURL;
  std::string VCSBrowserURL;
  std::string ContributeURL;
  std::string TranslateURL;
  bool Verified = false;
  std::string VerifiedBy;
  bool operator==(const AppStream&) const = default;
};

struct Package {
  std::string ID;
  std::string Name;
  std::string Summary;
  std::string Description;
  std::string Version;
  storeapi::Backend Backend;
  std::string AppID;
  std::string IconURL;
  std::map<int64_t, std::string> IconURLs;  // pixel size -> URL
  std::string Homepage;
  std::string License;
  int64_t Size = 0;
  int64_t InstalledSize = 0;
  int64_t AddonCount = 0;
  int64_t CompatibleAddonCount = 0;
  int64_t RecentDownloads = 0;
  std::optional<storeapi::AppStream> AppStream;
  std::vector<std::string> DesktopIDs;
  bool operator==(const Package&) const = default;
};

struct SearchSource {
  storeapi::Backend Backend;
  std::string Ref;
  std::string Version;
  std::string Source;
  bool Installed = false;
  storeapi::Scope Scope;
  bool operator==(const SearchSource&) const = default;
};

// A Package (embedded: its members stand at the top level) plus its offers.
struct SearchResult : Package {
  std::vector<SearchSource> Sources;
  std::string Source;
  bool Installed = false;
  bool operator==(const SearchResult&) const = default;
};

struct InstalledPackage : Package {
  absl::Time InstalledAt = base::ZeroTime();
  bool AutoUpdates = false;
  storeapi::Scope Scope;
  std::string ContainerID;
  bool operator==(const InstalledPackage&) const = default;
};

struct UpdateInfo {
  std::string PackageID;
  std::string Name;
  storeapi::Backend Backend;
  storeapi::Scope Scope;
  std::string CurrentVersion;
  std::string NewVersion;
  int64_t DownloadSize = 0;
  bool operator==(const UpdateInfo&) const = default;
};

struct Operation {
  std::string ID;
  OperationType Type;
  std::string PackageID;
  storeapi::Backend Backend;
  storeapi::Scope Scope;
  OperationState State;
  double Progress = 0;
  std::string Status;
  std::string Error;
  bool operator==(const Operation&) const = default;
};

struct Repository {
  std::string ID;
  std::string Name;
  std::string URL;
  storeapi::Backend Backend;
  storeapi::Scope Scope;
  bool Enabled = false;
  bool operator==(const Repository&) const = default;
};

struct BackendInfo {
  storeapi::Backend Backend;
  bool Available = false;
  std::string Version;
  storeapi::Scope Scope;
  bool Disabled = false;
  bool operator==(const BackendInfo&) const = default;
};

struct AddonSummary {
  std::string ID;
  std::string Name;
  std::string Summary;
  std::string Description;
  std::string Version;
  bool Installed = false;
  std::string IconURL;
  std::map<int64_t, std::string> IconURLs;
  int64_t Size = 0;
  std::string Homepage;
  std::string License;
  bool operator==(const AddonSummary&) const = default;
};

struct CategoryCount {
  std::string Name;
  int64_t Count = 0;
  std::vector<std::string> Apps;
  bool operator==(const CategoryCount&) const = default;
};

struct AppImageVersion {
  std::string Name;
  std::string Version;
  std::string Path;
  int64_t Size = 0;
  absl::Time ArchivedAt = base::ZeroTime();
  bool operator==(const AppImageVersion&) const = default;
};

struct OSDeployment {
  std::string Image;
  std::string Version;
  std::string Digest;
  std::string Timestamp;
  bool Booted = false;
  bool Pinned = false;
  bool operator==(const OSDeployment&) const = default;
};

struct OSStatus {
  std::optional<OSDeployment> Booted;
  std::optional<OSDeployment> Staged;
  std::optional<OSDeployment> Rollback;
  bool UpdateAvailable = false;
  std::string AvailableVersion;
  bool operator==(const OSStatus&) const = default;
};

// --- Settings ----------------------------------------------------------------

struct PollerSettings {
  std::string Interval;
  bool Notify = false;
  bool operator==(const PollerSettings&) const = default;
};

struct UpdateSettings {
  bool Auto = false;
  std::string Cron;
  bool operator==(const UpdateSettings&) const = default;
};

struct OSSettings {
  bool Check = false;
  bool Auto = false;
  bool operator==(const OSSettings&) const = default;
};

struct NixPolicy {
  bool AllowUnfree = false;
  bool AllowBroken = false;
  bool AllowInsecure = false;
  std::vector<std::string> AcceptLicense;
  bool ShowDeveloperPackages = false;
  bool operator==(const NixPolicy&) const = default;
};

struct BrewPolicy {
  bool NoAutoUpdate = false;
  bool NoAnalytics = false;
  bool NoInstallCleanup = false;
  bool operator==(const BrewPolicy&) const = default;
};

struct BackendPolicies {
  NixPolicy Nix;
  BrewPolicy Brew;
  bool operator==(const BackendPolicies&) const = default;
};

struct SourceSettings {
  std::vector<Backend> Disabled;
  bool operator==(const SourceSettings&) const = default;
};

struct DaemonSettings {
  PollerSettings Poller;
  UpdateSettings Updates;
  OSSettings OS;
  storeapi::BackendPolicies Backend;
  SourceSettings Sources;
  bool operator==(const DaemonSettings&) const = default;
};

struct AppImageSettings {
  std::string StorageDir;
  int64_t VersionsKept = 0;
  ConflictMode Conflict;
  bool operator==(const AppImageSettings&) const = default;
};

// The built-in daemon settings: poller every "24h" with notifications, OS
// checks on, the three Homebrew switches on, everything else off or empty.
DaemonSettings DefaultDaemonSettings();

// --- Priority rules ------------------------------------------------------------

struct PriorityRule {
  std::optional<std::vector<Backend>> Order;  // null when absent
  bool Empty() const { return !Order || Order->empty(); }
  bool operator==(const PriorityRule&) const = default;
};

using RuleMap = std::map<std::string, PriorityRule>;

struct Priority {
  bool AllowUserOverride = false;
  PriorityRule Default;
  std::optional<RuleMap> Category;  // by category name; null when absent
  std::optional<RuleMap> App;       // by app id; null when absent

  // The preferred order of sources for one package: its app rule, else its
  // category rule, else the default rule. Empty rules count as absent.
  std::vector<Backend> ResolveOrder(const std::string& app_id, const storeapi::Category& category) const;
  // This priority with `other` laid over it; the override flag stays this one's.
  Priority Merge(const Priority& other) const;
  bool operator==(const Priority&) const = default;
};

// The priority in force, with the flags Store reports about it.
struct EffectivePriority : Priority {
  bool SystemOverride = false;
  bool HasUserFile = false;
  bool operator==(const EffectivePriority&) const = default;
};

// The built-in priority, used when no system priority file exists.
Priority DefaultPriority();

// --- Licence acceptance failure ----------------------------------------------

// The failure of an operation that needs licences accepted first. Carried as
// the payload of a base::Error so callers find it through any wrapping.
struct LicenseAcceptanceError {
  storeapi::Backend Backend;
  std::vector<std::string> Packages;

  // "<backend>: license acceptance required for: a, b"
  std::string Text() const;
  base::Error ToError() const;
};

}  // namespace storeapi
