// Every operation that changes installed apps, ended at each of its crash
// points in turn by the crash driver, then started again: each app is exactly
// as it was before the operation or exactly as after it, with its row, file,
// desktop entry, icons, command link and archives in agreement and nothing
// left under a hidden name, in the journal or in the temporary directory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "internal/adapter/appimage/adapter.h"
#include "internal/adapter/appimage/adapter_fixture_test_util.h"
#include "internal/adapter/appimage/crash_driver_test_util.h"
#include "internal/adapter/appimage/loopback_server_test_util.h"
#include "testing/appimage_builder.h"
#include "testing/command.h"

namespace appimage {
namespace {

namespace fs = std::filesystem;
using testutil::kCrashed;
using testutil::ReadWhole;

// What the apps are: every file and link under the scope's directories, and
// the rows (their times left out, which differ from run to run).
struct State {
  std::map<std::string, std::string> files;  // path: content, or "-> target" for a link
  std::vector<std::string> apps;
  std::vector<std::string> archives;
  bool operator==(const State&) const = default;
};

std::ostream& operator<<(std::ostream& out, const State& state) {
  for (const auto& [path, content] : state.files) {
    const bool link = content.starts_with("-> ");
    out << "\n  " << path << (link ? " " + content : " (" + std::to_string(content.size()) + " bytes)");
  }
  for (const std::string& row : state.apps) out << "\n  app " << row;
  for (const std::string& row : state.archives) out << "\n  archive " << row;
  return out;
}

std::vector<std::string> Rows(storage::Database& db, const std::string& query) {
  std::vector<std::string> rows;
  const std::vector<storage::Row> read = db.Query(query).value();
  for (const storage::Row& row : read) {
    std::string joined;
    for (std::size_t i = 0; i < row.size(); ++i) joined += (i == 0 ? "" : " | ") + row.Text(i);
    rows.push_back(joined);
  }
  return rows;
}

// Where an arrangement finds the built files: in `dir`, and from `server`
// at the targets Serve puts them.
struct Sources {
  std::string dir;
  testutil::LoopbackServer& server;

  std::string Serve(const std::string& file, const std::string& target) const {
    server.Set(target, testutil::Answer{.body = ReadWhole(dir + "/" + file)});
    return server.URL(target);
  }
};

// One operation and the state it starts from.
struct Scenario {
  const char* label;
  std::int64_t versions_kept;
  const char* conflict;
  // Installs what the operation starts from.
  std::function<void(Adapter&, storage::Database&, const Sources&)> arrange;
  // The driver's arguments after the settings; "{src}" stands for the
  // directory of the built files.
  std::vector<std::string> operation;
  // The arrangement removed an installed AppImage, which its row still names
  // until the operation ends.
  bool file_removed = false;
};

class CrashTest : public ::testing::TestWithParam<Scenario> {
 protected:
  static void SetUpTestSuite() { testutil::ClearProxyVariables(); }
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "appimage-crash-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    work_ = root_ + "/work";
    src_ = root_ + "/src";
    fs::create_directories(src_);
    // Three versions of an app with a desktop entry, icons and metadata, and
    // two of one without an entry (it gets a command link instead).
    for (const std::string version : {"1.0", "2.0", "3.0"}) {
      testing_support::AppImageSpec spec = testing_support::SampleAppImage("Demo");
      std::string& entry = spec.files["Demo.desktop"];
      entry.replace(entry.find("X-AppImage-Version=1.0"), 22, "X-AppImage-Version=" + version);
      spec.files["usr/share/icons/hicolor/48x48/apps/demo.png"] = testing_support::PngBytes("48-" + version);
      spec.files["usr/share/version"] = version;
      ASSERT_TRUE(testing_support::BuildAppImage(spec, src_ + "/Demo-" + version + ".AppImage"));
    }
    testing_support::AppImageSpec tool;
    tool.files["usr/bin/tool"] = "tool";
    ASSERT_TRUE(testing_support::BuildAppImage(tool, src_ + "/Tool.AppImage"));
    tool.files["usr/bin/tool"] = "tool, rebuilt";
    ASSERT_TRUE(testing_support::BuildAppImage(tool, src_ + "/Tool-rebuilt.AppImage"));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // A fresh adapter over the work tree, as a start of the daemon builds it.
  struct Started {
    std::unique_ptr<storage::Database> db;
    std::unique_ptr<Adapter> adapter;
  };
  Started Start(const Scenario& scenario) const {
    Started started;
    auto db = storage::Open(work_ + "/state.db");
    EXPECT_TRUE(db) << db.error().Text();
    started.db = std::move(*db);
    auto adapter = New(storeapi::kScopeUser, nullptr, *started.db, {"", scenario.versions_kept, scenario.conflict},
                       Options{.paths = testutil::CrashPaths(work_), .temp_dir = work_ + "/tmp"});
    EXPECT_TRUE(adapter) << adapter.error().Text();
    started.adapter = std::move(*adapter);
    return started;
  }

  State Read(storage::Database& db) const {
    State state;
    for (const char* dir : {"/apps", "/share", "/bin"}) {
      if (!fs::exists(work_ + dir)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(work_ + dir)) {
        const std::string path = entry.path();
        if (entry.is_symlink()) {
          state.files[path] = "-> " + fs::read_symlink(path).string();
        } else if (entry.is_regular_file()) {
          state.files[path] = ReadWhole(path);
        }
      }
    }
    state.apps = Rows(db,
                      "SELECT name, display_name, appimage_path, desktop_file, icon_paths, source_url, zsync_url, "
                      "version, update_provider, update_config, available_version, bin_symlink, appstream_json, "
                      "appstream_summary, appstream_description, appstream_icon FROM appimages ORDER BY name");
    state.archives = Rows(db, "SELECT name, version, path FROM appimage_versions ORDER BY name, version");
    return state;
  }

  // The rows and the files agree: every file a row names is there (a link
  // pointing at its app), every file is named by a row, and nothing else is
  // left in the journal or the temporary directory.
  void ExpectConsistent(storage::Database& db, const State& state, const std::string& when) const {
    std::set<std::string> named;
    auto apps = listInstalledFull(db);
    ASSERT_TRUE(apps);
    for (const installedRow& row : apps->value_or(std::vector<installedRow>())) {
      if (!GetParam().file_removed || state.files.contains(row.appimagePath)) {
        named.insert(row.appimagePath);
        EXPECT_TRUE(state.files.contains(row.appimagePath)) << when << ": " << row.appimagePath;
      }
      if (!row.desktopFile.empty()) named.insert(row.desktopFile);
      for (const std::string& icon : row.iconPaths) named.insert(icon);
      if (!row.binSymlink.empty()) {
        named.insert(row.binSymlink);
        EXPECT_EQ(state.files.contains(row.binSymlink) ? state.files.at(row.binSymlink) : "",
                  "-> " + row.appimagePath)
            << when;
      }
    }
    const std::vector<storage::Row> archives = db.Query("SELECT path FROM appimage_versions").value();
    for (const storage::Row& archive : archives) {
      named.insert(archive.Text(0));
    }
    for (const std::string& path : named) EXPECT_TRUE(state.files.contains(path)) << when << ": missing " << path;
    for (const auto& [path, content] : state.files) EXPECT_TRUE(named.contains(path)) << when << ": left over " << path;
    EXPECT_EQ(db.QueryRow("SELECT COUNT(*) FROM appimage_journal").value()->Int(0), 0) << when;
    EXPECT_TRUE(!fs::exists(work_ + "/tmp") || fs::is_empty(work_ + "/tmp")) << when;
  }

  // Runs the operation (or other driver arguments) with the driver, ending
  // it at crash point `n` (0: never).
  testing_support::CommandResult Drive(const Scenario& scenario, int n,
                                       const std::vector<std::string>& operation = {}) const {
    std::vector<std::string> argv{APPIMAGE_CRASH_DRIVER, work_, std::to_string(n),
                                  std::to_string(scenario.versions_kept), scenario.conflict};
    for (std::string arg : operation.empty() ? scenario.operation : operation) {
      if (arg.starts_with("{src}")) arg = src_ + arg.substr(5);
      argv.push_back(arg);
    }
    auto ran = testing_support::RunCommand(argv, {}, std::chrono::seconds(120));
    EXPECT_TRUE(ran) << ran.error().Text();
    return ran.value_or(testing_support::CommandResult{});
  }

  void Restore() const {
    fs::remove_all(work_);
    fs::copy(root_ + "/template", work_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  std::string root_, work_, src_;
  testutil::LoopbackServer server_;
};

TEST_P(CrashTest, TheNextStartLeavesEachAppWholeBeforeOrAfter) {
  const Scenario& scenario = GetParam();
  State before;
  {
    fs::create_directories(work_ + "/tmp");
    Started started = Start(scenario);
    ASSERT_TRUE(started.adapter);
    scenario.arrange(*started.adapter, *started.db, Sources{src_, server_});
    if (HasFatalFailure()) return;
    before = Read(*started.db);
    ExpectConsistent(*started.db, before, "before");
  }
  // Closed, the database is one file; the absolute paths in it and in the
  // links stay right when the tree is copied back to the same place.
  fs::rename(work_, root_ + "/template");

  Restore();
  const testing_support::CommandResult done = Drive(scenario, 0);
  ASSERT_EQ(done.exit_code, 0) << done.output;
  const int points = std::stoi(done.output);
  State after;
  {
    Started started = Start(scenario);
    after = Read(*started.db);
    ExpectConsistent(*started.db, after, "after");
  }
  ASSERT_NE(before, after) << "the operation changes something";

  // Recovers in this process, as the next start does, and checks the result.
  const auto recover_and_check = [&](const std::string& when) {
    Started started = Start(scenario);
    auto recovered = started.adapter->Recover();
    ASSERT_TRUE(recovered) << when << ": " << recovered.error().Text();
    const State state = Read(*started.db);
    EXPECT_TRUE(state == before || state == after) << when << ", state:" << state << "\nbefore:" << before
                                                   << "\nafter:" << after;
    ExpectConsistent(*started.db, state, when);
  };
  for (int n = 1; n <= points; ++n) {
    Restore();
    const testing_support::CommandResult crashed = Drive(scenario, n);
    ASSERT_EQ(crashed.exit_code, kCrashed) << "crash point " << n << ": " << crashed.output;
    const std::string point = crashed.output.substr(0, crashed.output.find('\n'));
    const std::string when = "crash point " + std::to_string(n) + " (" + point + ")";
    recover_and_check(when);
    if (HasFailure()) return;
    // Just before the commit the most is to undo: a crash at each step of
    // that recovery, and the start after it, still ends whole.
    if (point != "commit.synced") continue;
    for (int m = 1;; ++m) {
      Restore();
      ASSERT_EQ(Drive(scenario, n).exit_code, kCrashed);
      const testing_support::CommandResult recovering = Drive(scenario, m, {"recover", "-"});
      if (recovering.exit_code == 0) break;
      ASSERT_EQ(recovering.exit_code, kCrashed) << recovering.output;
      recover_and_check(when + ", then recovery point " + std::to_string(m));
      if (HasFailure()) return;
    }
  }
  std::printf("%s: %d crash points\n", scenario.label, points);
}

void InstallOrDie(Adapter& adapter, const std::string& file) {
  auto done = adapter.Install({}, "op", file);
  ASSERT_TRUE(done) << done.error().Text();
}

// Archive times are whole seconds: the earlier archive is made older.
void Age(storage::Database& db, const std::string& version) {
  ASSERT_TRUE(
      db.Exec("UPDATE appimage_versions SET archived_at = '2020-01-01T00:00:00Z' WHERE version = ?", {version}));
}

INSTANTIATE_TEST_SUITE_P(
    Operations, CrashTest,
    ::testing::Values(
        Scenario{"Install", 2, "error", [](Adapter&, storage::Database&, const Sources&) {},
                 {"install", "{src}/Demo-3.0.AppImage"}},
        // 2.0 is archived as 3.0 replaces it, and 1.0 is pruned (one version kept).
        Scenario{"ReplaceArchivesAndPrunes", 1, "replace",
                 [](Adapter& adapter, storage::Database& db, const Sources& src) {
                   InstallOrDie(adapter, src.dir + "/Demo-1.0.AppImage");
                   InstallOrDie(adapter, src.dir + "/Demo-2.0.AppImage");
                   Age(db, "1.0");
                 },
                 {"install", "{src}/Demo-3.0.AppImage"}},
        Scenario{"ReinstallWithCommandLink", 2, "error",
                 [](Adapter& adapter, storage::Database&, const Sources& src) {
                   InstallOrDie(adapter, src.dir + "/Tool.AppImage");
                   // The file it came from changed since: the reinstall brings the change.
                   fs::copy_file(src.dir + "/Tool-rebuilt.AppImage", src.dir + "/Tool.AppImage",
                                 fs::copy_options::overwrite_existing);
                 },
                 {"reinstall", "Tool"}},
        Scenario{"Rollback", 1, "replace",
                 [](Adapter& adapter, storage::Database&, const Sources& src) {
                   InstallOrDie(adapter, src.dir + "/Demo-1.0.AppImage");
                   InstallOrDie(adapter, src.dir + "/Demo-2.0.AppImage");
                 },
                 {"rollback", "Demo", "1.0"}},
        Scenario{"RemovalKeepsArchives", 2, "replace",
                 [](Adapter& adapter, storage::Database&, const Sources& src) {
                   InstallOrDie(adapter, src.dir + "/Demo-1.0.AppImage");
                   InstallOrDie(adapter, src.dir + "/Demo-2.0.AppImage");
                   InstallOrDie(adapter, src.dir + "/Tool.AppImage");
                 },
                 {"uninstall", "Demo"}},
        // An update fetches the new file from where the installed one came from.
        Scenario{"Update", 2, "error",
                 [](Adapter& adapter, storage::Database&, const Sources& src) {
                   InstallOrDie(adapter, src.Serve("Demo-1.0.AppImage", "/Demo.AppImage"));
                   src.Serve("Demo-2.0.AppImage", "/Demo.AppImage");
                 },
                 {"update", "Demo"}},
        // The clean-up drops the app whose AppImage is gone, with its desktop
        // entry and icons, and leaves the other one.
        Scenario{"CleanDropsAppWithoutFile", 2, "error",
                 [](Adapter& adapter, storage::Database& db, const Sources& src) {
                   InstallOrDie(adapter, src.dir + "/Demo-1.0.AppImage");
                   InstallOrDie(adapter, src.dir + "/Tool.AppImage");
                   ASSERT_TRUE(fs::remove(lookupInstalledFull(db, "Demo")->appimagePath));
                 },
                 {"clean", "-"}, true}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace appimage
