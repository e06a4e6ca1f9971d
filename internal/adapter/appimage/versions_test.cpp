// Archives, rollback, removal and clean-up on disk and in the tables.
#include <absl/time/clock.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/appimage/adapter_fixture_test_util.h"
#include "internal/core/port/errors.h"

namespace appimage {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using testutil::AdapterFixture;
namespace fs = std::filesystem;
using testutil::ReadWhole;

// Fixture for tests that drive one app, Demo, through installs and rollbacks. InstallReplacing
// builds a version, integrates it over the installed one and records the built bytes in contents_,
// so a test tells by content which build sits at the app's path or in an archive. The tests call
// Make first; the number in its settings is how many archived versions are kept.
class VersionsTest : public AdapterFixture {
 protected:
  // An app whose version is the one its installer gives; each build differs
  // by its content.
  std::string BuildVersion(const std::string& version) {
    testing_support::AppImageSpec spec = testing_support::SampleAppImage("Demo");
    std::string& entry = spec.files["Demo.desktop"];
    // With one argument, erase cuts from the version line to the end of the entry, so the bundle
    // itself states no version and the one passed to integrate counts.
    entry.erase(entry.find("X-AppImage-Version=1.0\n"));
    // Makes the bytes of each version differ; without it a rollback that restored the wrong file
    // would compare equal.
    spec.files["usr/share/version"] = version;
    return Build(spec, "Demo-" + version + ".AppImage");
  }

  // Integrates `built` as Demo in place of the installed Demo, which is
  // archived, the way an install in "replace" mode does.
  base::Result<void> Replace(const std::string& built, const std::string& version) {
    std::optional<Adapter::Replaced> replaced;
    // On the first install there is no row, so `replaced` stays empty and integrate gets a null
    // pointer: nothing to archive.
    if (auto row = lookupInstalledFull(*db_, "Demo")) replaced = Adapter::Replaced{.row = *row, .archive = true};
    return adapter_->integrate({}, "op", "Demo", Stage(built, "Demo"), "https://example.org/Demo", "", version,
                               replaced ? &*replaced : nullptr);
  }

  void InstallReplacing(const std::string& version) {
    const std::string built = BuildVersion(version);
    auto done = Replace(built, version);
    // A failed ASSERT leaves only this helper, not the calling test, so contents_ then has no
    // entry for the version.
    ASSERT_TRUE(done) << done.error().Text();
    contents_[version] = ReadWhole(built);
  }

  // Archive times are whole seconds: spread them so their order is fixed.
  void SetArchivedAt(const std::string& version, const std::string& time) {
    // Matches on the version text alone, which is enough while Demo is the only app with archives.
    ASSERT_TRUE(db_->Exec("UPDATE appimage_versions SET archived_at = ? WHERE version = ?", {time, version}));
  }

  // Version texts in the order ListVersions gives them, which the tests expect to be newest first.
  // A failed listing is reported as a test failure and yields an empty list.
  std::vector<std::string> Archived() {
    auto versions = adapter_->ListVersions({}, "Demo");
    EXPECT_TRUE(versions);
    std::vector<std::string> out;
    if (versions && *versions) {
      for (const auto& v : **versions) out.push_back(v.Version);
    }
    return out;
  }

  // Reads the file at the app's usual path, whatever path the table row holds.
  std::string Current() { return ReadWhole(TestPaths().appsDir + "/Demo.AppImage"); }
  std::string VersionFile(const std::string& v) { return TestPaths().appsDir + "/.versions/Demo/" + v + ".AppImage"; }

  std::map<std::string, std::string> contents_;
};

TEST_F(VersionsTest, RollbackWithoutVersionRestoresTheNewestAndArchivesTheCurrent) {
  Make({"", 1, "replace"});
  InstallReplacing("1.0");
  InstallReplacing("2.0");
  // Two installs make one archive: the first had nothing to replace, the second moved 1.0 aside.
  EXPECT_THAT(Archived(), ElementsAre("1.0"));
  ASSERT_TRUE(adapter_->Rollback({}, "Demo", ""));
  EXPECT_EQ(Current(), contents_["1.0"]);
  EXPECT_EQ(lookupInstalledFull(*db_, "Demo")->version, "1.0");
  // The two versions have swapped places: 1.0 left the archive when it was restored, and 2.0 took
  // its slot, so the kept count of 1 still holds.
  EXPECT_THAT(Archived(), ElementsAre("2.0"));
  EXPECT_EQ(ReadWhole(VersionFile("2.0")), contents_["2.0"]);
  EXPECT_FALSE(fs::exists(VersionFile("1.0")));
  EXPECT_TRUE(fs::exists(TestPaths().desktopDir + "/Demo.desktop"));
  bool reported = false;
  // Rollback is given no operation id, so its signals are found under one made of "rollback-" and
  // the app's name.
  for (const auto& s : emitter_.Signals()) reported |= s.id == "rollback-Demo" && s.text == "installed Demo";
  EXPECT_TRUE(reported);
}

TEST_F(VersionsTest, RollbackToANamedVersionPrunesBeyondTheKeptCount) {
  Make({"", 2, "replace"});
  InstallReplacing("1.0");
  InstallReplacing("2.0");
  // Done before 3.0 is installed, so that 1.0 is clearly older than 2.0, which that install
  // archives.
  SetArchivedAt("1.0", "2024-01-01T00:00:00Z");
  InstallReplacing("3.0");
  SetArchivedAt("2.0", "2024-02-01T00:00:00Z");
  EXPECT_THAT(Archived(), ElementsAre("2.0", "1.0"));
  ASSERT_TRUE(adapter_->Rollback({}, "Demo", "1.0"));
  EXPECT_EQ(Current(), contents_["1.0"]);
  // The rollback archives 3.0 at the present time, ahead of 2.0 with its 2024 date. 1.0 is current
  // again and no longer listed, so two archives remain and both fit the limit.
  EXPECT_THAT(Archived(), ElementsAre("3.0", "2.0"));

  // Keeping one: all but the newest archive go, file and row.
  SetArchivedAt("3.0", "2024-03-01T00:00:00Z");
  // A new adapter with a lower limit works on the same tables and directories, so the archives
  // made under the old limit are still there to prune.
  Make({"", 1, "replace"});
  // This archives 1.0 with the present time. The list is then 1.0, 3.0 (March 2024) and 2.0
  // (February 2024), and a limit of one leaves just 1.0.
  InstallReplacing("4.0");
  EXPECT_THAT(Archived(), ElementsAre("1.0"));
  EXPECT_FALSE(fs::exists(VersionFile("3.0")));
  EXPECT_FALSE(fs::exists(VersionFile("2.0")));
}

TEST_F(VersionsTest, RollbackToTheSameVersionTextKeepsBothFiles) {
  Make({"", 2, "keep-both"});
  InstallReplacing("1.0");
  // Taken from disk now, because the version text will not tell the two builds apart later.
  const std::string first = Current();
  // A second build of "1.0" replaces the first, which is archived under the same text.
  testing_support::AppImageSpec spec = testing_support::SampleAppImage("Demo");
  spec.files["Demo.desktop"].erase(spec.files["Demo.desktop"].find("X-AppImage-Version"));
  // An extra file makes the second build's bytes differ from the first's, though both are
  // installed as "1.0".
  spec.files["usr/share/rebuilt"] = "yes";
  const std::string rebuilt = Build(spec, "Demo-rebuilt.AppImage");
  ASSERT_TRUE(Replace(rebuilt, "1.0"));
  // The file to restore and the current one to archive share the path 1.0.AppImage under
  // .versions, so neither may overwrite the other during the swap.
  ASSERT_TRUE(adapter_->Rollback({}, "Demo", "1.0"));
  EXPECT_EQ(Current(), first);
  EXPECT_EQ(ReadWhole(VersionFile("1.0")), ReadWhole(rebuilt)) << "the replaced current is the archive now";
  EXPECT_THAT(Archived(), ElementsAre("1.0"));
}

TEST_F(VersionsTest, RollbackWhenNoVersionsAreKeptDropsTheCurrentOne) {
  Make({"", 1, "replace"});
  InstallReplacing("1.0");
  InstallReplacing("2.0");
  // The limit drops to zero only after 1.0 was archived, so there is still something to roll back
  // to, but no room for the 2.0 it replaces.
  Make({"", 0, "replace"});
  ASSERT_TRUE(adapter_->Rollback({}, "Demo", "1.0"));
  EXPECT_EQ(Current(), contents_["1.0"]);
  EXPECT_TRUE(Archived().empty());
  // The replaced version is deleted instead of archived.
  EXPECT_FALSE(fs::exists(VersionFile("2.0")));
  EXPECT_EQ(lookupInstalledFull(*db_, "Demo")->version, "1.0");
}

TEST_F(VersionsTest, FailedRollbacksChangeNothing) {
  Make({"", 2, "replace"});
  InstallReplacing("1.0");
  // Only 1.0 was ever installed, so the archive is empty and "the newest" does not exist.
  auto none = adapter_->Rollback({}, "Demo", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "no archived versions for Demo");
  InstallReplacing("2.0");
  auto unknown = adapter_->Rollback({}, "Demo", "9.9");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "version 9.9 not archived for Demo");
  // Removes the file but leaves its row, so the version is found in the table and the failure
  // comes from the disk check.
  fs::remove(VersionFile("1.0"));
  auto missing = adapter_->Rollback({}, "Demo", "1.0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "archive missing on disk: " + VersionFile("1.0"));
  // After the failed attempts both the file and the row must still be those of 2.0.
  EXPECT_EQ(Current(), contents_["2.0"]);
  EXPECT_EQ(lookupInstalledFull(*db_, "Demo")->version, "2.0");
  auto versions = adapter_->ListVersions({}, "Demo");
  ASSERT_TRUE(versions && *versions);
  EXPECT_EQ((**versions)[0].Size, 0) << "an archive whose file is gone lists with size 0";
  auto not_installed = adapter_->Rollback({}, "Other", "");
  ASSERT_FALSE(not_installed);
  EXPECT_TRUE(not_installed.error().Is(port::ErrPackageNotFound));
}

TEST_F(VersionsTest, AFailedRestoreKeepsTheCurrentVersionInstalled) {
  Make({"", 1, "replace"});
  InstallReplacing("1.0");
  InstallReplacing("2.0");
  // The current file lies elsewhere, and a directory stands at the app's path.
  const std::string elsewhere = root_ + "/elsewhere.AppImage";
  // Moving the current file away frees the app's path for the obstacle below, while the app itself
  // stays intact.
  fs::rename(TestPaths().appsDir + "/Demo.AppImage", elsewhere);
  // The row has to follow the file, or the rollback would look for the current version at the old
  // path.
  ASSERT_TRUE(db_->Exec("UPDATE appimages SET appimage_path = ? WHERE name = 'Demo'", {elsewhere}));
  // A file cannot be renamed onto a directory, so the rollback fails at the step that puts the
  // restored version in place.
  testutil::WriteWhole(TestPaths().appsDir + "/Demo.AppImage/in-the-way", "x");
  const installedRow before = lookupInstalledFull(*db_, "Demo").value();

  auto rolled = adapter_->Rollback({}, "Demo", "1.0");
  ASSERT_FALSE(rolled);
  // The message must name the step and the archive it was moving; the rest is not compared.
  EXPECT_EQ(rolled.error().Text().rfind("install rename " + VersionFile("1.0") + " → ", 0), 0u)
      << rolled.error().Text();
  EXPECT_TRUE(ReadWhole(VersionFile("1.0")) == contents_["1.0"]) << "the archive to restore is still there";
  EXPECT_TRUE(ReadWhole(elsewhere) == contents_["2.0"]) << "the current version is where it was";
  // No trace of archiving 2.0 may remain, neither its file here nor a row in the list below.
  EXPECT_FALSE(fs::exists(VersionFile("2.0")));
  EXPECT_THAT(Archived(), ElementsAre("1.0"));
  auto after = lookupInstalledFull(*db_, "Demo");
  ASSERT_TRUE(after) << "the current version is still listed";
  // An unchanged install time shows that the row still describes the original install.
  EXPECT_EQ(after->installedAt, before.installedAt);
  EXPECT_TRUE(fs::exists(before.desktopFile));
  for (const auto& icon : before.iconPaths) EXPECT_TRUE(fs::exists(icon)) << icon;
}

TEST_F(VersionsTest, ARollbackThatCannotUnpackLeavesTheCurrentVersion) {
  struct Case {
    const char* label;
    int kept;
    Options options;
    bool break_archive;
  };
  // Each case makes unpacking fail, either through the archive's content or through the tool that
  // unpacks it. The second one adds a limit of zero, where a rollback that succeeds deletes the
  // current version.
  const std::vector<Case> cases = {
      {"broken archive", 2, {}, true},
      {"broken archive, no versions kept", 0, {}, true},
      {"no unsquashfs", 2, Options{.unsquashfs = root_ + "/no-such-unsquashfs"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The set-up needs a working unpacker and room for an archive, so each case starts with these
    // settings and takes its own only before the rollback.
    Make({"", 2, "replace"});
    // The cases share one database. Without clearing it, the first install of a later case would
    // archive the previous case's Demo.
    ASSERT_TRUE(db_->Exec("DELETE FROM appimages"));
    ASSERT_TRUE(db_->Exec("DELETE FROM appimage_versions"));
    InstallReplacing("1.0");
    InstallReplacing("2.0");
    if (c.break_archive) testutil::WriteWhole(VersionFile("1.0"), "not an AppImage");
    // Read after the file may have been broken, so the later comparison holds for either content.
    const std::string archive = ReadWhole(VersionFile("1.0"));
    Make({"", c.kept, "replace"}, storeapi::kScopeUser, c.options);
    const installedRow before = lookupInstalledFull(*db_, "Demo").value();

    auto rolled = adapter_->Rollback({}, "Demo", "1.0");
    ASSERT_FALSE(rolled);
    EXPECT_EQ(rolled.error().Text().rfind("appimage-extract: ", 0), 0u) << rolled.error().Text();
    auto after = lookupInstalledFull(*db_, "Demo");
    ASSERT_TRUE(after) << "the current version is still listed";
    // Together with the checks below, this shows that the failure left the row, the app file, the
    // desktop file and the archive as they were.
    EXPECT_EQ(after->installedAt, before.installedAt);
    EXPECT_TRUE(Current() == contents_["2.0"]);
    EXPECT_TRUE(fs::exists(before.desktopFile));
    EXPECT_TRUE(ReadWhole(VersionFile("1.0")) == archive);
    EXPECT_THAT(Archived(), ElementsAre("1.0"));
  }
}

TEST_F(VersionsTest, ARollbackNeverUsesTheStagingPath) {
  Make({"", 2, "replace"});
  InstallReplacing("1.0");
  InstallReplacing("2.0");
  // A staging file that an install left: an install of the app removes it,
  // so a rollback must never park an archive there.
  const std::string staging = TestPaths().appsDir + "/Demo.AppImage.tmp";
  testutil::WriteWhole(staging, "left by a crashed install");
  ASSERT_TRUE(adapter_->Rollback({}, "Demo", "1.0"));
  EXPECT_EQ(ReadWhole(staging), "left by a crashed install");
  EXPECT_TRUE(Current() == contents_["1.0"]);
  EXPECT_TRUE(ReadWhole(VersionFile("2.0")) == contents_["2.0"]);
  std::vector<std::string> entries;
  // The iterator does not descend into .versions, so the list is just the top level, and a
  // temporary file left by the rollback would show up as an extra entry.
  for (const auto& entry : fs::directory_iterator(TestPaths().appsDir)) entries.push_back(entry.path().filename());
  EXPECT_THAT(entries, ::testing::UnorderedElementsAre(".versions", "Demo.AppImage", "Demo.AppImage.tmp"));
}

TEST_F(VersionsTest, ScopeDirectoriesWrittenUncleanGiveCleanPaths) {
  const ScopePaths clean = TestPaths();
  // The same directories as in TestPaths, spelled with doubled slashes, "./" and trailing slashes.
  Make({"", 2, "replace"}, storeapi::kScopeSystem,
       Options{.paths = ScopePaths{root_ + "//apps/", root_ + "/share/./applications/", root_ + "/share/icons/",
                                   root_ + "/bin//"}});
  InstallReplacing("1.0");
  InstallReplacing("2.0");
  ASSERT_TRUE(adapter_->Rollback({}, "Demo", "1.0"));
  auto versions = adapter_->ListVersions({}, "Demo");
  ASSERT_TRUE(versions && *versions);
  // Paths are compared as text, so this fails if an extra slash from the settings reaches a stored
  // path.
  EXPECT_EQ((**versions)[0].Path, clean.appsDir + "/.versions/Demo/2.0.AppImage");
  auto row = lookupInstalledFull(*db_, "Demo");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->appimagePath, clean.appsDir + "/Demo.AppImage");
  EXPECT_EQ(row->desktopFile, clean.desktopDir + "/Demo.desktop");
  for (const std::string& icon : row->iconPaths) EXPECT_EQ(icon.rfind(clean.iconDir + "/hicolor/", 0), 0u) << icon;

  // The command link, and its replacement by a later install of the app.
  testing_support::AppImageSpec tool;
  tool.files["usr/bin/tool"] = "bin";
  const std::string built = Build(tool, "Tool.AppImage");
  Integrate(built, "Tool");
  // The second install finds the link made by the first and must recognise it as the app's own to
  // replace it.
  Integrate(built, "Tool");
  EXPECT_EQ(lookupInstalledFull(*db_, "Tool")->binSymlink, clean.binDir + "/tool");
  // read_symlink returns the target as written, so the text stored in the link must be clean too.
  EXPECT_EQ(fs::read_symlink(clean.binDir + "/tool"), clean.appsDir + "/Tool.AppImage");
}

TEST_F(VersionsTest, ArchiveWithoutVersionIsNamedByTheTime) {
  Make({"", 2, "replace"});
  // The empty version leaves the later archive without a text to be named by.
  Integrate(BuildVersion("x"), "Demo", "");
  const std::string first = Current();
  ASSERT_TRUE(Replace(BuildVersion("y"), "y"));
  auto versions = adapter_->ListVersions({}, "Demo");
  ASSERT_TRUE(versions && *versions);
  const auto& archived = (**versions)[0];
  // Eight digits, a dash and six digits, a shape such as 20240131-093000.
  EXPECT_THAT(archived.Version, MatchesRegex("[0-9]{8}-[0-9]{6}"));
  EXPECT_EQ(archived.Path, VersionFile(archived.Version));
  EXPECT_TRUE(ReadWhole(archived.Path) == first);
  EXPECT_LT(absl::Now() - archived.ArchivedAt, absl::Minutes(1));
  EXPECT_EQ(lookupInstalledFull(*db_, "Demo")->version, "y");
}

TEST_F(VersionsTest, AVersionThatIsNoFileNameIsArchivedUnderTheTime) {
  Make({"", 5, "replace"});
  // Not one path element, and one longer than a file name may be.
  for (const std::string& version : std::vector<std::string>{"../../escaped", std::string(300, 'v')}) {
    SCOPED_TRACE(version.substr(0, 20));
    // Drops the row of the previous round, so that the list holds just the archive made in this
    // one.
    ASSERT_TRUE(db_->Exec("DELETE FROM appimage_versions"));
    Integrate(BuildVersion("x"), "Demo", version);
    auto replaced = Replace(BuildVersion("y"), "y");
    ASSERT_TRUE(replaced) << replaced.error().Text();
    EXPECT_THAT(Archived(), ElementsAre(MatchesRegex("[0-9]{8}-[0-9]{6}")));
    EXPECT_FALSE(fs::exists(TestPaths().appsDir + "/escaped.AppImage"));
    EXPECT_FALSE(fs::exists(root_ + "/escaped.AppImage"));
  }
}

TEST_F(VersionsTest, ArchiveFailuresNameTheirStepAndKeepTheApp) {
  Make({"", 2, "replace"});
  InstallReplacing("1.0");
  const installedRow row = lookupInstalledFull(*db_, "Demo").value();
  const std::string desktop = ReadWhole(row.desktopFile);
  const std::string next = BuildVersion("2.0");

  // A plain file where the app's archive directory belongs makes creating that directory fail.
  testutil::WriteWhole(TestPaths().appsDir + "/.versions/Demo", "a file");
  auto no_dir = Replace(next, "2.0");
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().Text().rfind("versions mkdir: ", 0), 0u) << no_dir.error().Text();

  fs::remove(TestPaths().appsDir + "/.versions/Demo");
  // Now the directory can be made, but another directory stands at the archive's own path, so the
  // rename onto it fails.
  testutil::WriteWhole(VersionFile("1.0") + "/in-the-way", "x");
  auto blocked = Replace(next, "2.0");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Text().rfind("archive rename " + row.appimagePath + " → " + VersionFile("1.0") + ": ", 0), 0u)
      << blocked.error().Text();
  // Both failed installs must leave 1.0 in place: its file, desktop entry, icons and row.
  EXPECT_TRUE(Current() == contents_["1.0"]);
  EXPECT_EQ(ReadWhole(row.desktopFile), desktop);
  for (const auto& icon : row.iconPaths) EXPECT_TRUE(fs::exists(icon)) << icon;
  EXPECT_EQ(lookupInstalledFull(*db_, "Demo").value().installedAt, row.installedAt);

  // Without the table the query itself fails, which must surface as an error and not as an empty
  // list.
  ASSERT_TRUE(db_->Exec("DROP TABLE appimage_versions"));
  auto listed = adapter_->ListVersions({}, "Demo");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Text().rfind("list versions: ", 0), 0u) << listed.error().Text();
}

TEST_F(VersionsTest, NothingIsArchivedWhenNoVersionsAreKept) {
  Make({"", 0, "replace"});
  InstallReplacing("1.0");
  InstallReplacing("2.0");
  EXPECT_EQ(Current(), contents_["2.0"]);
  EXPECT_TRUE(Archived().empty());
  // With a limit of zero not even the archive directory is created.
  EXPECT_FALSE(fs::exists(TestPaths().appsDir + "/.versions"));
}

TEST_F(VersionsTest, UninstallRemovesTheAppButKeepsItsArchives) {
  Make({"", 2, "replace"});
  InstallReplacing("1.0");
  InstallReplacing("2.0");
  // Taken before the removal, since the paths to check are gone from the table afterwards.
  const auto row = lookupInstalledFull(*db_, "Demo").value();
  ASSERT_TRUE(adapter_->Uninstall({}, "op-u", "Demo"));
  std::vector<std::pair<double, std::string>> progress;
  for (const auto& s : emitter_.Signals()) {
    if (s.id == "op-u") progress.emplace_back(s.fraction, s.text);
  }
  // Exactly one signal is expected under this operation's id, sent at fraction 0.
  EXPECT_THAT(progress, ElementsAre(std::pair{0.0, std::string("removing files for Demo")}));
  EXPECT_FALSE(fs::exists(row.appimagePath));
  EXPECT_FALSE(fs::exists(row.desktopFile));
  for (const auto& icon : row.iconPaths) EXPECT_FALSE(fs::exists(icon)) << icon;
  EXPECT_THAT(Archived(), ElementsAre("1.0"));
  // The archive of 1.0 is still listed, but a rollback needs an installed app to replace, so it
  // fails as not found.
  auto rollback = adapter_->Rollback({}, "Demo", "");
  ASSERT_FALSE(rollback);
  EXPECT_TRUE(rollback.error().Is(port::ErrPackageNotFound));
  EXPECT_TRUE(adapter_->Uninstall({}, "op-u", "Demo").error().Is(port::ErrPackageNotFound));
}

TEST_F(VersionsTest, RemovalDeletesOnlyALinkThatStillPointsAtTheApp) {
  Make();
  testing_support::AppImageSpec spec;
  spec.files["usr/bin/tool"] = "bin";
  Integrate(Build(spec, "Tool.AppImage"), "Tool");
  const std::string link = TestPaths().binDir + "/tool";
  fs::remove(link);
  // The link keeps its name but now leads to another program, so it no longer belongs to the app.
  fs::create_symlink("/usr/bin/env", link);
  ASSERT_TRUE(adapter_->Uninstall({}, "op", "Tool"));
  EXPECT_TRUE(fs::is_symlink(link)) << "someone else's link stays";
}

TEST_F(VersionsTest, CleanForgetsAppsWhoseFileIsGone) {
  Make();
  testing_support::AppImageSpec tool;
  tool.files["usr/bin/tool"] = "bin";
  Integrate(Build(tool, "Tool.AppImage"), "Tool");
  // Tool and Gone both carry usr/bin/tool, yet the checks at the end need two separate links:
  // Gone's must vanish while Tool's stays.
  Integrate(Build(tool, "Gone.AppImage"), "Gone");
  Integrate(BuildVersion("1.0"), "Demo", "1.0");
  const auto demo = lookupInstalledFull(*db_, "Demo").value();
  const auto gone = lookupInstalledFull(*db_, "Gone").value();
  fs::remove(demo.appimagePath);
  // Confirms there is a link to clean up; otherwise the later check would pass without proving
  // anything.
  ASSERT_TRUE(fs::is_symlink(gone.binSymlink));
  fs::remove(gone.appimagePath);
  ASSERT_TRUE(adapter_->Clean({}));
  EXPECT_FALSE(lookupInstalledFull(*db_, "Gone"));
  // is_symlink looks at the link itself. fs::exists would follow it to the deleted file and return
  // false even if the dangling link were still there.
  EXPECT_FALSE(fs::is_symlink(gone.binSymlink)) << "the command link of a vanished app goes";
  EXPECT_FALSE(lookupInstalledFull(*db_, "Demo"));
  EXPECT_FALSE(fs::exists(demo.desktopFile));
  for (const auto& icon : demo.iconPaths) EXPECT_FALSE(fs::exists(icon)) << icon;
  auto kept = lookupInstalledFull(*db_, "Tool");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(fs::is_symlink(kept->binSymlink));
}

}  // namespace
}  // namespace appimage
