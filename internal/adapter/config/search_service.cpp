/*
 * Builds the search service settings by laying TOML files over values the caller brings.
 * LoadSearchServiceSettings picks the paths and hands MergeSearchServiceFile to LoadLayered as the
 * step for one file; that step in turn gives MergeTomlFile the overlay that copies the keys.
 */
#include "internal/adapter/config/search_service.h"

#include "internal/adapter/config/layering.h"
#include "internal/adapter/config/read_file.h"
#include "internal/adapter/config/toml_view.h"

namespace config {

namespace {

base::Result<void> OverlayDocument(const toml::table& document, SearchServiceSettings& settings) {
  TableView root(&document);
  const std::pair<const char*, std::string*> keys[] = {
      {"endpoint", &settings.endpoint}, {"username", &settings.username}, {"password", &settings.password}};
  for (const auto& [key, field] : keys) {
    base::Result<std::optional<std::string>> value = root.String(key);
    // Stops at the first bad key in table order: with a good endpoint and "username = 3", endpoint
    // is already assigned here and password is not looked at.
    if (!value) return base::Fail(value.error());
    if (*value && !(*value)->empty()) *field = **value;
  }
  return base::Ok();
}

}  // namespace

base::Result<void> MergeSearchServiceFile(const std::string& path, SearchServiceSettings& settings) {
  return MergeTomlFile(path, settings,
                       [](const toml::table& document, SearchServiceSettings& s) { return OverlayDocument(document, s); });
}

Loaded<SearchServiceSettings> LoadSearchServiceSettings(const Files& files, const storeapi::Scope& scope,
                                                        SearchServiceSettings built_in) {
  // Stays empty for other scopes, so no user file takes part; when set, it may also hold the
  // failure of UserPath.
  std::optional<base::Result<std::string>> user_path;
  if (scope == storeapi::kScopeUser) user_path = files.UserPath(kSearchServiceFile);
  return LoadLayered(std::move(built_in), MergeSearchServiceFile, files.SystemPath(kSearchServiceFile), user_path);
}

}  // namespace config
