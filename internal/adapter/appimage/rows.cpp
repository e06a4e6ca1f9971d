/*
 * Creates the backend's tables and moves installed apps between SQLite rows and structs.
 * CreateSchema has to run first, since the reads and writes here name columns that it adds to
 * older tables. Reads go through one shared SELECT and are decoded by position in FromRow, so the
 * column list and the indexes there change together. Writes take storage::Statements, while the
 * schema and lookups take the whole Database. The icon list travels as JSON text in a single
 * column, which namedByRow searches inside SQL.
 */
#include "internal/adapter/appimage/rows.h"

#include <nlohmann/json.hpp>

#include "internal/adapter/appimage/journal.h"
#include "internal/core/port/errors.h"
#include "pkg/base/quote.h"
#include "pkg/base/timefmt.h"
#include "pkg/storeapi/json.h"

namespace appimage {

namespace {

// A new table gets the columns from bin_symlink onwards through kAddedColumns, not from here. A
// column added only to this statement would never reach a table that already exists.
constexpr const char* kCreateInstalled =
    "CREATE TABLE IF NOT EXISTS appimages (\n"
    "  name TEXT PRIMARY KEY,\n"
    "  display_name TEXT,\n"
    "  appimage_path TEXT NOT NULL,\n"
    "  desktop_file TEXT,\n"
    "  icon_paths TEXT,\n"
    "  source_url TEXT NOT NULL,\n"
    "  zsync_url TEXT,\n"
    "  version TEXT,\n"
    "  installed_at DATETIME NOT NULL,\n"
    "  update_provider TEXT,\n"
    "  update_config TEXT,\n"
    "  available_version TEXT,\n"
    "  sha1 TEXT,\n"
    "  sha256 TEXT,\n"
    "  etag TEXT\n"
    ")";

// Columns added after the first release of the table, in the order added.
constexpr const char* kAddedColumns[] = {
    "update_provider", "update_config", "available_version", "sha1", "sha256", "etag",
    "bin_symlink", "appstream_json", "appstream_summary", "appstream_description", "appstream_icon",
};

constexpr const char* kCreateCatalog =
    "CREATE TABLE IF NOT EXISTS appimage_catalog (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  name TEXT NOT NULL,\n"
    "  description TEXT,\n"
    "  categories TEXT,\n"
    "  download_url TEXT,\n"
    "  zsync_url TEXT,\n"
    "  homepage TEXT,\n"
    "  icon_url TEXT,\n"
    "  github_repo TEXT,\n"
    "  refreshed_at DATETIME NOT NULL\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_appimage_catalog_name ON appimage_catalog(name);\n"
    "CREATE INDEX IF NOT EXISTS idx_appimage_catalog_lname ON appimage_catalog(lower(name));";

// The key on name and version allows one archived file per version of an app. The index puts the
// newest archive of an app first.
constexpr const char* kCreateVersions =
    "CREATE TABLE IF NOT EXISTS appimage_versions (\n"
    "  name TEXT NOT NULL,\n"
    "  version TEXT NOT NULL,\n"
    "  path TEXT NOT NULL,\n"
    "  archived_at DATETIME NOT NULL,\n"
    "  PRIMARY KEY (name, version)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_appimage_versions_name ON appimage_versions(name, archived_at DESC);";

// The order here is what FromRow reads by index. Columns that ALTER TABLE adds are NULL in rows
// written before, and COALESCE turns them into empty text.
constexpr const char* kSelectInstalled =
    "SELECT name, display_name, appimage_path, desktop_file, icon_paths, source_url, zsync_url, version, "
    "installed_at, COALESCE(update_provider, ''), COALESCE(update_config, ''), COALESCE(available_version, ''), "
    "COALESCE(bin_symlink, ''), COALESCE(appstream_json, ''), COALESCE(appstream_summary, ''), "
    "COALESCE(appstream_description, ''), COALESCE(appstream_icon, '') FROM appimages";

// REPLACE deletes the old row first, so columns not listed here, such as available_version, sha1,
// sha256 and etag, become NULL on every write.
constexpr const char* kInsertIntegrated =
    "INSERT OR REPLACE INTO appimages (name, display_name, appimage_path, desktop_file, icon_paths, source_url, "
    "zsync_url, version, installed_at, update_provider, update_config, bin_symlink, appstream_json, "
    "appstream_summary, appstream_description, appstream_icon) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Empty, malformed or non-array text, "null" included, gives no paths. An item that is not a
// string becomes an empty path, so the others keep their positions: ["a",1,"b"] gives "a", "",
// "b".
std::vector<std::string> DecodePaths(const std::string& text) {
  std::vector<std::string> paths;
  if (text.empty()) return paths;
  // With exceptions off, a parse error yields a discarded value, which the array check below turns
  // away.
  const nlohmann::json decoded = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!decoded.is_array()) return paths;
  for (const nlohmann::json& item : decoded) {
    paths.push_back(item.is_string() ? item.get<std::string>() : std::string());
  }
  return paths;
}

// An empty list is stored as the JSON text "null", which DecodePaths reads back as empty.
std::string EncodePaths(const std::vector<std::string>& paths) {
  if (paths.empty()) return "null";
  return storeapi::Marshal(paths);
}

installedRow FromRow(const storage::Row& r) {
  installedRow row;
  row.name = r.Text(0);
  row.displayName = r.Text(1);
  row.appimagePath = r.Text(2);
  row.desktopFile = r.Text(3);
  row.iconPaths = DecodePaths(r.Text(4));
  row.sourceURL = r.Text(5);
  row.zsyncURL = r.Text(6);
  row.version = r.Text(7);
  // A time that does not parse becomes the zero time, so one bad value does not cost the whole
  // row.
  row.installedAt = base::ParseRFC3339(r.Text(8)).value_or(base::ZeroTime());
  row.updateProvider = r.Text(9);
  row.updateConfig = r.Text(10);
  row.availableVersion = r.Text(11);
  row.binSymlink = r.Text(12);
  row.asJSON = r.Text(13);
  row.asSummary = r.Text(14);
  row.asDescription = r.Text(15);
  row.asIcon = r.Text(16);
  return row;
}

// Turns empty text into SQL NULL. The insert uses it just for the appstream columns; the other
// text columns store an empty string as it is.
storage::Value Nullable(const std::string& text) {
  if (text.empty()) return nullptr;
  return text;
}

}  // namespace

// Can run at each start: tables and indexes are created only if absent, and columns already there
// are passed over. The first failure ends it, leaving what was created before in place.
base::Result<void> CreateSchema(storage::Database& db) {
  if (auto created = db.Exec(kCreateInstalled); !created) {
    return base::Fail(base::Wrap("appimages schema", created.error()));
  }
  // SQLite's ADD COLUMN has no IF NOT EXISTS, so each column is tried and the "duplicate column
  // name" error counts as success. On a new table that happens for update_provider through etag,
  // which the CREATE statement already holds. Any other error stops the migration.
  for (const char* column : kAddedColumns) {
    const std::string statement = std::string("ALTER TABLE appimages ADD COLUMN ") + column + " TEXT";
    auto added = db.Exec(statement);
    if (!added && added.error().Text().find("duplicate column name") == std::string::npos) {
      return base::Fail(base::Wrap("appimages migration " + base::Quote(statement), added.error()));
    }
  }
  // This text and the next hold several statements each, hence ExecScript.
  if (auto created = db.ExecScript(kCreateCatalog); !created) {
    return base::Fail(base::Wrap("catalog schema", created.error()));
  }
  if (auto created = db.ExecScript(kCreateVersions); !created) {
    return base::Fail(base::Wrap("versions schema", created.error()));
  }
  return CreateJournalSchema(db);
}

base::Result<installedRow> lookupInstalledFull(storage::Database& db, const std::string& name) {
  auto row = db.QueryRow(std::string(kSelectInstalled) + " WHERE name = ?", {name});
  if (!row) return base::Fail(base::Wrap("query installed", row.error()));
  // The outer result tells whether the query ran, the inner optional whether a row matched; only
  // the second case is "not found".
  if (!*row) return base::Fail(base::WithDetail(port::ErrPackageNotFound, name));
  return FromRow(**row);
}

base::Result<std::optional<std::vector<installedRow>>> listInstalledFull(storage::Database& db) {
  auto rows = db.Query(std::string(kSelectInstalled) + " ORDER BY name");
  if (!rows) return base::Fail(base::Wrap("list installed", rows.error()));
  if (rows->empty()) return std::optional<std::vector<installedRow>>();
  std::vector<installedRow> out;
  for (const storage::Row& r : *rows) out.push_back(FromRow(r));
  return std::optional<std::vector<installedRow>>(std::move(out));
}

// The 16 values must follow the column order of kInsertIntegrated. `now` becomes installed_at,
// also when an existing app is integrated again.
base::Result<void> insertIntegratedRow(storage::Statements& db, const integratedRow& row, absl::Time now) {
  auto inserted = db.Exec(kInsertIntegrated, {row.name, row.displayName, row.appimagePath, row.desktopFile,
                                              EncodePaths(row.iconPaths), row.sourceURL, row.zsyncURL, row.version,
                                              TableTime(now), row.updateProvider, row.updateConfig, row.binSymlink,
                                              Nullable(row.asJSON), Nullable(row.asSummary),
                                              Nullable(row.asDescription), Nullable(row.asIcon)});
  if (!inserted) return base::Fail(base::Wrap("insert row", inserted.error()));
  return base::Ok();
}

// A name without a row is no error, as a DELETE that matches nothing succeeds.
base::Result<void> deleteInstalledRow(storage::Statements& db, const std::string& name) {
  auto deleted = db.Exec("DELETE FROM appimages WHERE name = ?", {name});
  if (!deleted) return base::Fail(base::Wrap("delete row", deleted.error()));
  return base::Ok();
}

bool namedByRow(storage::Statements& db, const std::string& path) {
  // json_each raises an error on malformed JSON, so the CASE gives it an empty array when
  // icon_paths is invalid or NULL; otherwise one bad row would make the whole query fail. For a
  // list stored as "null" the value is NULL, which equals no path.
  auto named = db.QueryRow(
      "SELECT EXISTS (SELECT 1 FROM appimages WHERE appimage_path = ?1 OR desktop_file = ?1 OR bin_symlink = ?1) "
      "OR EXISTS (SELECT 1 FROM appimages, json_each(CASE WHEN json_valid(icon_paths) THEN icon_paths ELSE '[]' END) "
      "AS icon WHERE icon.value = ?1) "
      "OR EXISTS (SELECT 1 FROM appimage_versions WHERE path = ?1)",
      {path});
  // A failed query or a missing result counts as named.
  return !named || !*named || (*named)->Int(0) != 0;
}

// Fractions of a second are cut off. The fixed width makes text order equal time order for
// four-digit years.
std::string TableTime(absl::Time t) { return absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", t, absl::UTCTimeZone()); }

}  // namespace appimage
