// The AppImage settings file "appimage.toml": three top-level keys laid over
// the built-in values. Nothing writes this file.
#include "internal/adapter/config/files.h"
#include "internal/adapter/config/layering.h"
#include "internal/adapter/config/read_file.h"
#include "internal/adapter/config/toml_view.h"

namespace config {
namespace {

using storeapi::AppImageSettings;

AppImageSettings BuiltInAppImageSettings() {
  AppImageSettings settings;
  settings.StorageDir = "";  // the backend's own default directory
  settings.VersionsKept = 2;
  settings.Conflict = storeapi::kConflictError;
  return settings;
}

// An empty text and a count below 1 count as absent; the conflict mode is
// passed on unchecked.
base::Result<void> OverlayDocument(const toml::table& document, AppImageSettings& settings) {
  TableView root(&document);
  base::Result<std::optional<std::string>> storage_dir = root.String("storage_dir");
  if (!storage_dir) return base::Fail(storage_dir.error());
  base::Result<std::optional<int64_t>> versions_kept = root.Integer("versions_kept");
  if (!versions_kept) return base::Fail(versions_kept.error());
  base::Result<std::optional<std::string>> conflict = root.String("conflict");
  if (!conflict) return base::Fail(conflict.error());

  if (*storage_dir && !(*storage_dir)->empty()) settings.StorageDir = **storage_dir;
  if (*versions_kept && **versions_kept > 0) settings.VersionsKept = **versions_kept;
  if (*conflict && !(*conflict)->empty()) settings.Conflict = **conflict;
  return base::Ok();
}

}  // namespace

base::Result<void> MergeAppImageFile(const std::string& path, AppImageSettings& settings) {
  return MergeTomlFile(path, settings, [](const toml::table& document, AppImageSettings& s) { return OverlayDocument(document, s); });
}

Loaded<AppImageSettings> Files::LoadAppImageSettings(const storeapi::Scope& scope) const {
  std::optional<base::Result<std::string>> user_path;
  if (scope == storeapi::kScopeUser) user_path = UserAppImagePath();
  return LoadLayered(BuiltInAppImageSettings(), MergeAppImageFile, SystemPath(kAppImageSettingsFile), user_path);
}

}  // namespace config
