// Construction, the tables and the installed-row readers.
#include "internal/adapter/appimage/adapter.h"

#include <gtest/gtest.h>

#include "internal/adapter/appimage/adapter_fixture_test_util.h"
#include "internal/core/port/errors.h"

namespace appimage {
namespace {

using testutil::AdapterFixture;
namespace fs = std::filesystem;

class ConstructionTest : public AdapterFixture {};

// A negative count becomes 0 and an empty conflict becomes "error", while values already in use
// pass through untouched: "Replace" keeps its capital and is neither lowered nor refused.
TEST_F(ConstructionTest, NormalisesTheSettings) {
  struct Case {
    std::int64_t versions;
    std::string conflict;
    std::int64_t kept_versions;
    std::string kept_conflict;
  };
  for (const Case& c : {Case{-3, "", 0, "error"}, Case{0, "replace", 0, "replace"}, Case{5, "Replace", 5, "Replace"}}) {
    Adapter& adapter = Make({"", c.versions, c.conflict});
    EXPECT_EQ(adapter.settings().VersionsKept, c.kept_versions);
    EXPECT_EQ(adapter.settings().Conflict, c.kept_conflict);
  }
  // adapter_ is the one from the last Make, so this runs after three constructions, and still the
  // apps directory must be absent.
  EXPECT_EQ(adapter_->Info({}), (storeapi::BackendInfo{"appimage", true, "1", "user", false}));
  EXPECT_FALSE(fs::exists(root_ + "/apps")) << "construction creates nothing on disk";
}

// Scope names are matched by case: "user" is accepted elsewhere in these tests, "User" is not.
TEST_F(ConstructionTest, RefusesAnUnknownScope) {
  auto adapter = New("User", nullptr, *db_, {"", 2, "error"}, Options{.paths = TestPaths()});
  ASSERT_FALSE(adapter);
  EXPECT_EQ(adapter.error().Text(), "invalid scope \"User\"");
  // With no paths given the same error must come back, so a bad scope is reported as such whether
  // or not the caller supplies the directories.
  auto without_paths = New("User", nullptr, *db_, {"", 2, "error"});
  ASSERT_FALSE(without_paths);
  EXPECT_EQ(without_paths.error().Text(), "invalid scope \"User\"");
}

// The second Make runs the schema and migration steps again over a table that already has its
// columns and a row, and must neither fail nor lose that row.
TEST_F(ConstructionTest, TwiceOnOneDatabaseChangesNothing) {
  Make();
  // icon_paths holds the JSON text null rather than a list, which the reader has to accept for the
  // lookup below to succeed.
  ASSERT_TRUE(db_->Exec("INSERT INTO appimages (name, display_name, appimage_path, desktop_file, icon_paths, "
                        "source_url, zsync_url, version, installed_at) VALUES ('A', 'A', '/a', '', 'null', 'u', '', "
                        "'1', '2024-05-01T10:00:00Z')"));
  Make();
  auto row = lookupInstalledFull(*db_, "A");
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->version, "1");
}

TEST_F(ConstructionTest, AddsTheLaterColumnsToAnOlderTable) {
  // This table has no bin_symlink column. It must exist before Make, which then has to extend it
  // instead of creating its own.
  ASSERT_TRUE(db_->Exec(
      "CREATE TABLE appimages (name TEXT PRIMARY KEY, display_name TEXT, appimage_path TEXT NOT NULL, "
      "desktop_file TEXT, icon_paths TEXT, source_url TEXT NOT NULL, zsync_url TEXT, version TEXT, "
      "installed_at DATETIME NOT NULL, update_provider TEXT, update_config TEXT, available_version TEXT, "
      "sha1 TEXT, sha256 TEXT, etag TEXT)"));
  // The insert names no columns, so its 15 values follow the table's order and it has to run
  // before Make widens the table.
  ASSERT_TRUE(db_->Exec(
      "INSERT INTO appimages VALUES ('Old', 'Old App', '/apps/Old.AppImage', '/d/Old.desktop', "
      "'[\"/i/a.png\",\"/i/b.svg\"]', 'https://e.org/Old.AppImage', '', '0.1', '2024-05-01T10:00:00Z', "
      "NULL, NULL, NULL, NULL, NULL, NULL)"));
  Make();
  auto row = lookupInstalledFull(*db_, "Old");
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->displayName, "Old App");
  EXPECT_EQ(row->iconPaths, (std::vector<std::string>{"/i/a.png", "/i/b.svg"}));
  // 1714557600 is 2024-05-01T10:00:00Z, the stored text read as UTC.
  EXPECT_EQ(row->installedAt, absl::FromUnixSeconds(1714557600));
  // A row from before the column existed reads as an empty string, not as an error.
  EXPECT_EQ(row->binSymlink, "");
  EXPECT_EQ(row->asIcon, "");
}

TEST_F(ConstructionTest, SchemaFailuresNameTheirStep) {
  struct Case {
    const char* label;
    const char* existing;
    const char* error;
  };
  // Each case plants an object whose name collides with a table the constructor needs. The index
  // stops the first schema step itself, whereas the appimages view gets past that step and fails
  // only when a column is added to it.
  for (const Case& c : {
           Case{"index-named-appimages", "CREATE TABLE x (y); CREATE INDEX appimages ON x (y)",
                "appimages schema: "},
           Case{"appimages-is-a-view", "CREATE VIEW appimages AS SELECT 1 AS name",
                "appimages migration \"ALTER TABLE appimages ADD COLUMN update_provider TEXT\": "},
           Case{"catalog-is-a-view", "CREATE VIEW appimage_catalog AS SELECT 1 AS name", "catalog schema: "},
           Case{"versions-is-a-view", "CREATE VIEW appimage_versions AS SELECT 1 AS name, 2 AS archived_at",
                "versions schema: "},
       }) {
    // Every case gets its own database file, so one planted object cannot cause the failure
    // expected of the next.
    auto db = storage::Open(root_ + "/" + c.label + ".db");
    ASSERT_TRUE(db) << db.error().Text();
    ASSERT_TRUE((*db)->ExecScript(c.existing)) << c.label;
    auto adapter = New("user", nullptr, **db, {"", 2, "error"}, Options{.paths = TestPaths()});
    ASSERT_FALSE(adapter) << c.label;
    // rfind from position 0 is a prefix test; the text after the prefix is the database's own
    // message and is left unchecked.
    EXPECT_EQ(adapter.error().Text().rfind(c.error, 0), 0u) << adapter.error().Text();
  }
}

TEST_F(ConstructionTest, EnsureCreatesTheFourDirectoriesAndNamesTheOneItCannot) {
  const ScopePaths paths = TestPaths();
  ASSERT_TRUE(paths.ensure());
  for (const std::string& dir : {paths.appsDir, paths.desktopDir, paths.iconDir, paths.binDir}) {
    EXPECT_TRUE(fs::is_directory(dir)) << dir;
  }
  ScopePaths blocked = paths;
  // A regular file stands where a parent directory is needed, so creating the icon directory fails
  // even for root, which a permission bit would not ensure. The other three directories already
  // exist, leaving this one to be named.
  testutil::WriteWhole(root_ + "/file", "x");
  blocked.iconDir = root_ + "/file/icons";
  auto made = blocked.ensure();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().Text().rfind("mkdir " + blocked.iconDir + ": ", 0), 0u) << made.error().Text();
}

TEST_F(ConstructionTest, RowReaders) {
  Make();
  auto missing = lookupInstalledFull(*db_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(port::ErrPackageNotFound));
  EXPECT_EQ(missing.error().Text(), "package not found: nope");
  // An empty table is a success holding no list, so callers must check the result and then the
  // optional inside it before reading rows.
  auto none = listInstalledFull(*db_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Inserted as b, A, a and expected back as A, a, b, so the list is ordered by name and not by
  // insertion. Names differing only in case are separate apps.
  for (const char* name : {"b", "A", "a"}) {
    ASSERT_TRUE(insertIntegratedRow(*db_, integratedRow{.name = name, .appimagePath = "/x", .sourceURL = "u"},
                                    absl::FromUnixSeconds(0)));
  }
  // Spoils both parsed columns of one row: the list must still return all three, giving b the zero
  // time and no icons.
  ASSERT_TRUE(db_->Exec("UPDATE appimages SET installed_at = 'garbage', icon_paths = '[1' WHERE name = 'b'"));
  auto all = listInstalledFull(*db_);
  ASSERT_TRUE(all && *all);
  ASSERT_EQ((*all)->size(), 3u);
  EXPECT_EQ((**all)[0].name, "A");
  EXPECT_EQ((**all)[1].name, "a");
  EXPECT_EQ((**all)[0].installedAt, absl::UnixEpoch());
  EXPECT_EQ((**all)[2].installedAt, base::ZeroTime());
  EXPECT_TRUE((**all)[2].iconPaths.empty());
  // The row is named "b", so a lookup that ignored case would find it.
  EXPECT_FALSE(lookupInstalledFull(*db_, "B"));
}

}  // namespace
}  // namespace appimage
