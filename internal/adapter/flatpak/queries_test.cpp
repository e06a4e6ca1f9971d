// The read side against a stand-in `flatpak`, catalogue trees and an
// installation directory written by the tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "internal/adapter/flathub/stats.h"
#include "internal/adapter/flatpak/adapter.h"
#include "internal/adapter/flatpak/fake_flatpak_test_util.h"

namespace flatpak {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using testing::FakeFlatpak;
using testing::TempDir;
using testing::WriteFile;
using Args = std::vector<std::string>;

// The parts of one catalogue component. An empty name or summary leaves its element out, which
// differs from writing an empty element.
struct ComponentSpec {
  std::string type = "desktop-application";
  std::string id;
  std::string name;
  std::string summary;
  std::string extra;  // further elements
};

// Joins the parts as they are, without escaping, so callers must pass text that is valid inside
// XML; that is also what lets extra carry whole elements.
std::string Component(const ComponentSpec& c) {
  std::string xml = "<component type=\"" + c.type + "\"><id>" + c.id + "</id>";
  if (!c.name.empty()) xml += "<name>" + c.name + "</name>";
  if (!c.summary.empty()) xml += "<summary>" + c.summary + "</summary>";
  return xml + c.extra + "</component>";
}

// The branch is the last part of the bundle text, as in
// "runtime/org.app.Editor.Plugin.Ink/x86_64/1.10". An empty branch leaves the text ending in a
// slash, which is how the Loose add-on gets a bundle without one.
std::string Addon(const std::string& id, const std::string& name, const std::string& parent,
                  const std::string& branch, const std::string& version = "") {
  std::string extra = "<extends>" + parent + "</extends><bundle type=\"flatpak\">runtime/" + id + "/x86_64/" +
                      branch + "</bundle>";
  if (!version.empty()) extra += "<releases><release version=\"" + version + "\"/></releases>";
  return Component({"addon", id, name, name + " summary", extra});
}

// Catalogues: "flathub" offers the editor (with add-ons) and the viewer;
// "extra" offers the game and an add-on of the editor in another branch.
class QueriesTest : public ::testing::Test {
 protected:
  // The counts in the tests follow from this data. Five ids extend the editor: Zip, Ink, Dark,
  // Loose and Old. Loose names its parent with the ".desktop" ending and is counted all the same.
  // The viewer carries its category in two spellings to test how letter case is treated.
  QueriesTest() {
    testing::WriteCatalogue(
        installation_.path(), "flathub",
        Component({"desktop-application", "org.app.Editor", "Editor", "Edits things",
                   "<description><p>A long text.</p></description><project_license>GPL-3.0</project_license>"
                   "<url type=\"homepage\">https://editor.example</url>"
                   "<icon type=\"remote\" width=\"128\" height=\"128\">https://icons.example/editor.png</icon>"
                   "<categories><category>Graphics</category><category>Office</category></categories>"}) +
            Component({"desktop-application", "org.app.Editor.Viewer", "Viewer", "Views things",
                       "<categories><category>graphics</category><category>Graphics</category></categories>"}) +
            Addon("org.app.Editor.Plugin.Zip", "Zip support", "org.app.Editor", "1.9", "3.1") +
            Addon("org.app.Editor.Plugin.Ink", "Ink", "org.app.Editor", "1.10", "2.0") +
            Addon("org.app.Editor.Theme.Dark", "Dark theme", "org.app.Editor", "stable") +
            Addon("org.app.Editor.Loose", "Loose", "org.app.Editor.desktop", "") +
            Addon("org.app.Editor.Plugin.Old", "Old plugin", "org.app.Editor", "0.1"));
    // Zip appears here a second time, in branch 1.10 and without a release. It adds nothing to the
    // editor's count of five, but it decides which branch and which display data the add-on list
    // shows.
    testing::WriteCatalogue(installation_.path(), "extra",
                            Component({"desktop-application", "org.game.Chess", "Chess", "Plays chess",
                                       "<categories><category>Game</category></categories>"}) +
                                Addon("org.app.Editor.Plugin.Zip", "Zip support", "org.app.Editor", "1.10"));
  }

  // The adapter and the index get the same temporary installation, so catalogues, icons and
  // metadata written there are seen together. Without an index the adapter gets a null pointer,
  // the case in which its catalogue steps are skipped.
  std::unique_ptr<Adapter> Make(const FakeFlatpak& fake, bool with_index = true,
                                std::shared_ptr<flathub::Stats> stats = nullptr) {
    Options options;
    options.program = fake.Program();
    options.installation_dir = installation_.path();
    std::shared_ptr<appstream::FlatpakIndex> index;
    if (with_index) {
      appstream::FlatpakIndexOptions index_options;
      index_options.installation_dir = installation_.path();
      index_options.locales = {};
      index = appstream::NewFlatpakIndex(storeapi::kScopeUser, index_options);
    }
    return New(storeapi::kScopeUser, nullptr, index, std::move(stats), options);
  }

  // An installed app's deployed metadata and its "current" link.
  void Deploy(const std::string& app_id, const std::string& branch, const std::string& metadata) {
    // The link's target is relative and resolves from app_dir, so it holds wherever the temporary
    // directory lies. The metadata is written first because app_dir must exist before a link can
    // be made in it. A second call for the same app would throw, as "current" is already there.
    const std::string app_dir = installation_ / ("app/" + app_id);
    WriteFile(app_dir + "/x86_64/" + branch + "/active/metadata", metadata);
    std::filesystem::create_directory_symlink("x86_64/" + branch, app_dir + "/current");
  }

  // The exported side of the installation, where the desktop entries and most of the test icons
  // go.
  std::string Exported(const std::string& rel) const { return installation_ / ("exports/share/" + rel); }

  // googletest builds a new fixture for each test, so files written by one test are not seen by
  // the next.
  TempDir installation_;
};

// Two extension points with different rules. Plugin lists its versions, so Zip (1.9 and 1.10) and
// Ink (1.10) fit and Old (0.1) does not. Theme lists none, so the app's own branch decides, and
// Dark fits an editor on "stable".
constexpr const char* kEditorMetadata =
    "[Application]\nname=org.app.Editor\n\n[Extension org.app.Editor.Plugin]\nversions=1.9;1.10\n\n"
    "[Extension org.app.Editor.Theme]\ndirectory=themes\n";

// --- Info ---------------------------------------------------------------------

TEST_F(QueriesTest, InfoReportsTheToolsVersion) {
  // The blank before the closing quote is there to show that the version is trimmed.
  FakeFlatpak fake("echo 'Flatpak 1.14.10 '");
  const storeapi::BackendInfo info = Make(fake)->Info({});
  EXPECT_EQ(info, (storeapi::BackendInfo{"flatpak", true, "1.14.10", "user", false}));
  // The one command without a scope flag.
  EXPECT_THAT(fake.Calls(), ElementsAre(Args{"--version"}));
}

// Both failures give the same answer, and the scope is filled in even when the tool is
// unavailable.
TEST_F(QueriesTest, InfoOfAToolThatFailsOrIsMissingIsUnavailable) {
  FakeFlatpak failing("exit 1");
  EXPECT_EQ(Make(failing)->Info({}), (storeapi::BackendInfo{"flatpak", false, "", "user", false}));
  Options options;
  // A path inside the temporary directory at which no file exists. Make needs a fake tool, so the
  // adapter is built directly here.
  options.program = installation_ / "missing";
  Adapter missing(storeapi::kScopeSystem, nullptr, nullptr, nullptr, options);
  EXPECT_EQ(missing.Info({}), (storeapi::BackendInfo{"flatpak", false, "", "system", false}));
}

// --- Search -------------------------------------------------------------------

TEST_F(QueriesTest, SearchReadsTheToolsRowsAndCompletesThemFromTheCatalogue) {
  // The tabs and line ends are escapes that the shell's printf expands. Of the four rows the
  // second has no tab and is dropped, which leaves three results.
  FakeFlatpak fake(R"(printf 'org.app.Editor\tEditor 2\t2.0\tEdits\tflathub,extra\n'
printf 'a line without tabs\n'
printf 'org.app.Editor.Viewer\tV\n'
printf 'org.unknown\tUnknown\n')");
  auto adapter = Make(fake);
  auto results = adapter->Search({}, " Edit ");
  ASSERT_TRUE(results);
  ASSERT_TRUE(*results);
  // The query arrives with its outer blanks: trimming only decides whether it is blank, not what
  // is sent.
  EXPECT_THAT(fake.Calls(), ElementsAre(Args{"--user", "search", "--columns=application,name,version,description,remotes",
                                             "--", " Edit "}));
  ASSERT_EQ((*results)->size(), 3u);

  const storeapi::SearchResult& editor = (**results)[0];
  EXPECT_EQ(editor.ID, "org.app.Editor");
  EXPECT_EQ(editor.AppID, "org.app.Editor");
  EXPECT_EQ(editor.Name, "Editor 2");  // the tool's name is kept
  EXPECT_EQ(editor.Version, "2.0");
  EXPECT_EQ(editor.Summary, "Edits");
  EXPECT_EQ(editor.Source, "flathub,extra");
  EXPECT_EQ(editor.Backend, "flatpak");
  EXPECT_EQ(editor.Description, "A long text.");
  EXPECT_EQ(editor.Homepage, "https://editor.example");
  EXPECT_EQ(editor.License, "GPL-3.0");
  EXPECT_EQ(editor.IconURL, "https://icons.example/editor.png");
  // All five add-ons count, including Old and Loose, which do not fit the app. A search does not
  // work out which ones are compatible.
  EXPECT_EQ(editor.AddonCount, 5);
  ASSERT_TRUE(editor.AppStream);
  EXPECT_EQ(editor.AppStream->OriginRemote, "flathub");
  EXPECT_FALSE(editor.Installed);
  EXPECT_EQ(editor.RecentDownloads, 0);

  // Only id and name: the rest comes from the catalogue.
  const storeapi::SearchResult& viewer = (**results)[1];
  EXPECT_EQ(viewer.Name, "V");
  EXPECT_EQ(viewer.Summary, "Views things");
  EXPECT_EQ(viewer.Version, "");

  // An id the catalogue does not know keeps what the tool printed and gets no add-ons.
  EXPECT_EQ((**results)[2].Name, "Unknown");
  EXPECT_EQ((**results)[2].AddonCount, 0);
}

TEST_F(QueriesTest, SearchForBlanksRunsNothing) {
  FakeFlatpak fake;
  auto results = Make(fake)->Search({}, " \t ");
  ASSERT_TRUE(results);
  // The list is absent, not merely empty, and the tool was not called.
  EXPECT_FALSE(*results);
  EXPECT_THAT(fake.Calls(), IsEmpty());
}

TEST_F(QueriesTest, ASearchThatTheToolRefusesIsEmptyButOneThatCannotRunFails) {
  // The script prints a row before it fails, to show that the exit status decides and the output
  // is dropped.
  FakeFlatpak failing("echo 'org.x\tX'; exit 1");
  auto results = Make(failing)->Search({}, "x");
  ASSERT_TRUE(results);
  EXPECT_FALSE(*results);

  Options options;
  // A bare name is looked up on the PATH. The lookup fails before a process exists, so there is no
  // exit status that could count as an empty answer.
  options.program = "no-such-flatpak-on-path";
  Adapter missing(storeapi::kScopeUser, nullptr, nullptr, nullptr, options);
  results = missing.Search({}, "x");
  ASSERT_FALSE(results);
  EXPECT_EQ(results.error().Text(),
            "flatpak search: exec: \"no-such-flatpak-on-path\": executable file not found in $PATH");
}

// --- GetDetails -----------------------------------------------------------------

TEST_F(QueriesTest, DetailsOfAnInstalledAppComeFromTheToolTheCatalogueAndTheDisk) {
  // The output has the tool's layout: a title, blank lines and keys padded on the left. The title
  // has no colon and is skipped. Ref, Origin and Homepage split well but match no known key.
  // Version appears twice in different case to show which line wins.
  FakeFlatpak fake(R"(printf '\nEditor - edits\n\n          ID: org.app.Editor\n         Ref: app/org.app.Editor/x86_64/stable\n     Version: 1.0\n     version: 2.5\n     License: MIT\n   Installed: 2 MiB\n      Origin: flathub\n    Homepage: https://x.example:8080/\n')");
  // Two sizes are exported so that the test can tell the single best icon, the 256 one, from the
  // full list by size.
  WriteFile(Exported("icons/hicolor/64x64/apps/org.app.Editor.png"), "");
  WriteFile(Exported("icons/hicolor/256x256/apps/org.app.Editor.png"), "");
  // The compatible count below needs the metadata and the "current" link on disk; the call list
  // shows that the tool is asked just once.
  Deploy("org.app.Editor", "stable", kEditorMetadata);

  auto details = Make(fake)->GetDetails({}, "org.app.Editor");
  ASSERT_TRUE(details);
  ASSERT_TRUE(*details);
  const storeapi::Package& p = **details;
  EXPECT_THAT(fake.Calls(), ElementsAre(Args{"--user", "info", "--", "org.app.Editor"}));
  EXPECT_EQ(p.ID, "org.app.Editor");
  EXPECT_EQ(p.Version, "2.5");  // later lines win, keys in any case
  EXPECT_EQ(p.License, "MIT");  // the tool's licence is kept
  EXPECT_EQ(p.InstalledSize, 2097152);
  EXPECT_EQ(p.Name, "Editor");
  EXPECT_EQ(p.Summary, "Edits things");
  EXPECT_EQ(p.Homepage, "https://editor.example");  // "homepage" is not read from the tool
  // The installed icons replace the catalogue's remote one.
  EXPECT_EQ(p.IconURL, "file://" + Exported("icons/hicolor/256x256/apps/org.app.Editor.png"));
  EXPECT_THAT(p.IconURLs,
              UnorderedElementsAre(Pair(64, "file://" + Exported("icons/hicolor/64x64/apps/org.app.Editor.png")),
                                   Pair(256, "file://" + Exported("icons/hicolor/256x256/apps/org.app.Editor.png"))));
  // Zip and Ink fit the plugin versions, Dark theme the app's branch that the
  // "current" link names; Old (0.1) and Loose (no branch in its bundle) do not.
  EXPECT_EQ(p.AddonCount, 5);
  EXPECT_EQ(p.CompatibleAddonCount, 3);
}

TEST_F(QueriesTest, AnUnreadableInstalledSizeLeavesZero) {
  // The two texts take different paths to zero: parseSize reads "?" as 0, while it refuses "lots"
  // and the field keeps its initial value.
  for (const char* size : {"?", "lots"}) {
    FakeFlatpak fake(std::string("printf 'Installed: ") + size + "\\n'");
    auto details = Make(fake)->GetDetails({}, "org.game.Chess");
    ASSERT_TRUE(details && *details);
    EXPECT_EQ((*details)->InstalledSize, 0) << size;
  }
}

TEST_F(QueriesTest, DetailsOfAnAppTheToolDoesNotKnowComeFromTheCatalogueAlone) {
  FakeFlatpak fake("exit 1");
  // This icon exists so that the empty IconURL below proves something: the fallback to the
  // catalogue does not look at the disk.
  WriteFile(Exported("icons/hicolor/64x64/apps/org.game.Chess.png"), "");
  auto details = Make(fake)->GetDetails({}, "org.game.Chess");
  ASSERT_TRUE(details && *details);
  EXPECT_EQ((*details)->Name, "Chess");
  EXPECT_EQ((*details)->Summary, "Plays chess");
  // No disk icons on this path.
  EXPECT_EQ((*details)->IconURL, "");

  // Known to neither the tool nor the catalogue, the app still yields a package, with its id as
  // name.
  details = Make(fake)->GetDetails({}, "org.nowhere.App");
  ASSERT_TRUE(details && *details);
  EXPECT_EQ((*details)->ID, "org.nowhere.App");
  EXPECT_EQ((*details)->Name, "org.nowhere.App");
  EXPECT_EQ((*details)->Backend, "flatpak");
}

// A statistics service that counts its requests.
class StatsServer {
 public:
  // Answers with the length of the requested id, so a test can tell from the number which id was
  // asked for. The constructor returns once the server is running, so a client can connect at
  // once.
  StatsServer() {
    server_.Get(R"(/api/v2/stats/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests_;
      res.set_content("{\"installs_last_month\": " + std::to_string(req.matches[1].length()) + "}",
                      "application/json");
    });
    // Binding happens before the thread starts, so port_ is known by the time Client builds its
    // URL.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The order matters: listen_after_bind returns after stop, so joining first would wait forever.
  // Without the join, destroying a running std::thread would end the program.
  ~StatsServer() {
    server_.stop();
    thread_.join();
  }
  std::shared_ptr<flathub::Stats> Client() const {
    flathub::StatsOptions options;
    options.base_url = "http://127.0.0.1:" + std::to_string(port_);
    return flathub::NewStats(options);
  }
  int requests() const { return requests_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Atomic because the handler runs on the server's threads while the test reads the count from
  // its own.
  std::atomic<int> requests_{0};
};

TEST_F(QueriesTest, DetailsOfFlathubAppsCarryRecentDownloads) {
  ASSERT_TRUE(platform::InitHttp());
  // With a proxy set in the environment, requests to the local server could be sent elsewhere.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
  StatsServer server;
  // "$1" is "--user", so "$2" is the command and "$4" the id after "--". Just the editor is
  // reported as installed; info for other ids exits with 1. Other commands, such as the search
  // further down, print nothing and succeed.
  FakeFlatpak fake("case \"$2\" in info) case \"$4\" in org.app.Editor) echo 'ID: org.app.Editor';; *) exit 1;; esac;; esac");
  auto adapter = Make(fake, true, server.Client());

  auto installed = adapter->GetDetails({}, "org.app.Editor");
  ASSERT_TRUE(installed && *installed);
  EXPECT_EQ((*installed)->RecentDownloads, 14);  // the server answers the id's length

  // The viewer is not installed, so this value shows that details built from the catalogue alone
  // carry downloads too: 14 characters for the editor's id plus 7 for ".Viewer".
  auto catalogued = adapter->GetDetails({}, "org.app.Editor.Viewer");
  ASSERT_TRUE(catalogued && *catalogued);
  EXPECT_EQ((*catalogued)->RecentDownloads, 21);

  // Apps from other remotes and unknown apps are not looked up.
  auto other = adapter->GetDetails({}, "org.game.Chess");
  // The chess game comes from the remote "extra", and "org.nowhere" has no catalogue entry at all.
  // In both cases fillDownloads returns before a request is made.
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->RecentDownloads, 0);
  EXPECT_TRUE(adapter->GetDetails({}, "org.nowhere"));
  // One request for the editor and one for the viewer.
  EXPECT_EQ(server.requests(), 2);
  // Searches never ask.
  EXPECT_TRUE(adapter->Search({}, "x"));
  EXPECT_EQ(server.requests(), 2);
}

// --- CheckUpdates ---------------------------------------------------------------

TEST_F(QueriesTest, UpdatesAreReadFromTheRemoteListing) {
  // The second row has an id and nothing else. It is kept as an update whose new version is empty.
  FakeFlatpak fake(R"(printf 'org.app.Editor\t2.0\tflathub\norg.game.Chess\n')");
  auto updates = Make(fake)->CheckUpdates({});
  ASSERT_TRUE(updates && *updates);
  EXPECT_THAT(fake.Calls(), ElementsAre(Args{"--user", "remote-ls", "--updates", "--columns=application,version,origin"}));
  // The id appears twice because it is both PackageID and Name. The empty text before "2.0" and
  // the final 0 are fields CheckUpdates does not set.
  EXPECT_THAT(**updates, ElementsAre(storeapi::UpdateInfo{"org.app.Editor", "org.app.Editor", "flatpak", "user", "",
                                                          "2.0", 0},
                                     storeapi::UpdateInfo{"org.game.Chess", "org.game.Chess", "flatpak", "user", "",
                                                          "", 0}));
}

TEST_F(QueriesTest, AnUpdateListingThatTheToolRefusesIsEmptyButOneThatCannotRunFails) {
  FakeFlatpak failing("exit 1");
  auto updates = Make(failing)->CheckUpdates({});
  ASSERT_TRUE(updates);
  EXPECT_FALSE(*updates);

  Options options;
  options.program = "no-such-flatpak-on-path";
  Adapter missing(storeapi::kScopeUser, nullptr, nullptr, nullptr, options);
  // The missing program fails before it can exit, so this is an error, while the exit status 1
  // above gave an absent list.
  updates = missing.CheckUpdates({});
  ASSERT_FALSE(updates);
  EXPECT_THAT(updates.error().Text(), StartsWith("flatpak remote-ls --updates: exec: "));
}

// --- ListInstalled --------------------------------------------------------------

TEST_F(QueriesTest, InstalledAppsGetSizesIconsAddOnsAndDesktopEntries) {
  // Four rows for four cases: a full one whose size uses a no-break space, written as the octal
  // bytes 302 240; one with an empty name and an unknown size; one without a tab, which is
  // dropped; and one that ends after the name.
  FakeFlatpak fake(R"(printf 'org.app.Editor\tEditor\t1.0\tstable\tx86_64\t5.1\302\240kB\tflathub\n'
printf 'org.app.Editor.Viewer\t\t\tstable\tx86_64\t?\tflathub\n'
printf 'lonely\n'
printf 'org.game.Chess\tChess\n')");
  Deploy("org.app.Editor", "stable", kEditorMetadata);
  WriteFile(Exported("icons/hicolor/128x128/apps/org.app.Editor.png"), "");
  // The game's icon lies only among its own deployed files and not among the exported ones, so it
  // is found just when that place is searched as well.
  WriteFile(installation_ / "app/org.game.Chess/current/active/files/share/icons/hicolor/32x32/apps/org.game.Chess.png",
            "");
  // The last two names must not be assigned to the chess game: "ChessPlus" continues the id
  // without a dot, and the ".txt" file is no desktop entry.
  for (const char* entry : {"org.app.Editor.desktop", "org.app.Editor.Viewer.desktop", "org.app.Editor.Extra.desktop",
                            "org.game.Chess.desktop", "org.game.ChessPlus.desktop", "org.game.Chess.txt"}) {
    WriteFile(Exported(std::string("applications/") + entry), "");
  }

  auto listed = Make(fake)->ListInstalled({});
  ASSERT_TRUE(listed && *listed);
  EXPECT_THAT(fake.Calls(), ElementsAre(Args{"--user", "list", "--app",
                                             "--columns=application,name,version,branch,arch,size,origin"}));
  const auto& apps = **listed;
  ASSERT_EQ(apps.size(), 3u);

  EXPECT_EQ(apps[0].ID, "org.app.Editor");
  EXPECT_EQ(apps[0].Version, "1.0");
  // 5.1 * 1024 = 5222.4, cut to 5222.
  EXPECT_EQ(apps[0].Size, 5222);
  EXPECT_EQ(apps[0].InstalledSize, 5222);
  EXPECT_EQ(apps[0].Scope, "user");
  EXPECT_EQ(apps[0].IconURL, "file://" + Exported("icons/hicolor/128x128/apps/org.app.Editor.png"));
  EXPECT_EQ(apps[0].CompatibleAddonCount, 3);
  // No app named "org.app.Editor.Extra" is installed, so its entry falls to the editor. Sorting
  // goes by byte value, which puts "Extra" before "desktop" because capital letters come first.
  EXPECT_THAT(apps[0].DesktopIDs, ElementsAre("org.app.Editor.Extra.desktop", "org.app.Editor.desktop"));

  // The tool printed an empty name, so the catalogue's is used. The row passed the check for two
  // columns because an empty column still counts.
  EXPECT_EQ(apps[1].Name, "Viewer");
  EXPECT_EQ(apps[1].Size, 0);
  // The editor's id also begins this entry, but the viewer's longer id wins it.
  EXPECT_THAT(apps[1].DesktopIDs, ElementsAre("org.app.Editor.Viewer.desktop"));

  EXPECT_EQ(apps[2].Name, "Chess");
  EXPECT_EQ(apps[2].IconURL,
            "file://" + installation_ / "app/org.game.Chess/current/active/files/share/icons/hicolor/32x32/apps/"
                                        "org.game.Chess.png");
  // "org.game.ChessPlus" does not start with "org.game.Chess.".
  EXPECT_THAT(apps[2].DesktopIDs, ElementsAre("org.game.Chess.desktop"));
}

// The counterpart of the test above: with no viewer in the list, the editor is the longest match
// left for the viewer's entry.
TEST_F(QueriesTest, WithOnlyTheParentInstalledItGetsTheSubEntriesToo) {
  FakeFlatpak fake(R"(printf 'org.app.Editor\tEditor\n')");
  WriteFile(Exported("applications/org.app.Editor.desktop"), "");
  WriteFile(Exported("applications/org.app.Editor.Viewer.desktop"), "");
  auto listed = Make(fake)->ListInstalled({});
  ASSERT_TRUE(listed && *listed);
  EXPECT_THAT((**listed)[0].DesktopIDs, ElementsAre("org.app.Editor.Viewer.desktop", "org.app.Editor.desktop"));
  // No metadata on disk: no add-on fits.
  EXPECT_EQ((**listed)[0].CompatibleAddonCount, 0);
}

// A failed listing is reported, in contrast to a failed search or update check, which give an
// absent list.
TEST_F(QueriesTest, AFailedListingIsAnError) {
  FakeFlatpak fake("exit 1");
  auto listed = Make(fake)->ListInstalled({});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().Text(), "flatpak list: exit status 1");
}

// --- ListRepositories -------------------------------------------------------------

TEST_F(QueriesTest, RemotesAreListedAsEnabledRepositories) {
  // The "bare" row has no title or URL; it is kept with both empty.
  FakeFlatpak fake(R"(printf 'flathub\tFlathub\thttps://dl.flathub.org/repo/\nbare\n')");
  auto remotes = Make(fake)->ListRepositories({});
  ASSERT_TRUE(remotes && *remotes);
  EXPECT_THAT(fake.Calls(), ElementsAre(Args{"--user", "remotes", "--columns=name,title,url"}));
  EXPECT_THAT(**remotes,
              ElementsAre(storeapi::Repository{"flathub", "Flathub", "https://dl.flathub.org/repo/", "flatpak", "user",
                                               true},
                          storeapi::Repository{"bare", "", "", "flatpak", "user", true}));

  FakeFlatpak failing("exit 1");
  remotes = Make(failing)->ListRepositories({});
  ASSERT_FALSE(remotes);
  EXPECT_EQ(remotes.error().Text(), "flatpak remotes: exit status 1");
}

// --- Categories ----------------------------------------------------------------------

TEST_F(QueriesTest, CategoriesListTheirAppsAsWrittenInTheCatalogues) {
  FakeFlatpak fake;
  auto categories = Make(fake)->ListCategories({});
  ASSERT_TRUE(categories && *categories);
  // The viewer is listed under both spellings and so appears twice across the result, while each
  // spelling keeps its own count.
  EXPECT_THAT(**categories,
              UnorderedElementsAre(
                  storeapi::CategoryCount{"Graphics", 2, {"flatpak|org.app.Editor", "flatpak|org.app.Editor.Viewer"}},
                  storeapi::CategoryCount{"graphics", 1, {"flatpak|org.app.Editor.Viewer"}},
                  storeapi::CategoryCount{"Office", 1, {"flatpak|org.app.Editor"}},
                  storeapi::CategoryCount{"Game", 1, {"flatpak|org.game.Chess"}}));
  // Categories come from the index, so the tool is not called.
  EXPECT_THAT(fake.Calls(), IsEmpty());

  categories = Make(fake, /*with_index=*/false)->ListCategories({});
  ASSERT_TRUE(categories);
  // Accepts an absent list as well as an empty one, so the test does not tie down which of them
  // stands for "no index".
  EXPECT_TRUE(!*categories || (*categories)->empty());
}

TEST_F(QueriesTest, ACategorySearchMatchesWithoutRegardToCase) {
  FakeFlatpak fake;
  auto adapter = Make(fake);
  auto results = adapter->SearchByCategory({}, "GRAPHICS");
  ASSERT_TRUE(results && *results);
  // The viewer matches through both of its spellings but may appear just once, since the matcher
  // wants exactly these two results.
  EXPECT_THAT(**results, UnorderedElementsAre(Field(&storeapi::SearchResult::ID, "org.app.Editor"),
                                              Field(&storeapi::SearchResult::ID, "org.app.Editor.Viewer")));
  // The order of the results is not fixed by the test, so the editor is looked for by id.
  for (const auto& r : **results) {
    if (r.ID != "org.app.Editor") continue;
    EXPECT_EQ(r.AppID, "org.app.Editor");
    EXPECT_EQ(r.Name, "Editor");
    EXPECT_EQ(r.Summary, "Edits things");
    // The catalogue does have a description for the editor. A category search does not copy it,
    // nor a version.
    EXPECT_EQ(r.Description, "");
    EXPECT_EQ(r.Version, "");
    EXPECT_EQ(r.Source, "flathub");
    EXPECT_EQ(r.AddonCount, 5);
    EXPECT_EQ(r.Homepage, "https://editor.example");
  }
  EXPECT_THAT(fake.Calls(), IsEmpty());

  for (const char* blank : {"", "  "}) {
    results = adapter->SearchByCategory({}, blank);
    ASSERT_TRUE(results);
    EXPECT_TRUE(!*results || (*results)->empty());
  }
}

// --- ListAddons --------------------------------------------------------------------------

TEST_F(QueriesTest, AddOnsThatFitAreListedInTheirBranchSortedByName) {
  // The script tells the calls apart by "$2 $3": metadata, plain info and the installed list. The
  // metadata is itself printf's format string, which works because it holds no percent sign,
  // backslash or single quote.
  FakeFlatpak fake(std::string(R"(case "$2 $3" in
  "info --show-metadata") printf ')") + kEditorMetadata + R"(';;
  "info --") printf 'ID: org.app.Editor\nBranch: stable\n';;
  "list --columns=application,branch") printf 'org.app.Editor\tstable\norg.app.Editor.Plugin.Zip\t1.10\norg.app.Editor.Theme.Dark\tstable\n';;
esac)");
  auto addons = Make(fake)->ListAddons({}, "org.app.Editor");
  ASSERT_TRUE(addons && *addons);
  // The whole exchange in order: the metadata says which add-ons fit, plain info gives the app's
  // branch, and the list tells which add-ons are installed.
  EXPECT_THAT(fake.Calls(), ElementsAre(Args{"--user", "info", "--show-metadata", "--", "org.app.Editor"},
                                        Args{"--user", "info", "--", "org.app.Editor"},
                                        Args{"--user", "list", "--columns=application,branch"}));
  const auto& list = **addons;
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Name, "Dark theme");
  EXPECT_EQ(list[0].ID, "org.app.Editor.Theme.Dark/x86_64/stable");
  // The installed list has this id in the same branch, "stable". Ink is not in the list at all.
  EXPECT_TRUE(list[0].Installed);
  EXPECT_EQ(list[1].Name, "Ink");
  EXPECT_EQ(list[1].ID, "org.app.Editor.Plugin.Ink/x86_64/1.10");
  EXPECT_FALSE(list[1].Installed);
  EXPECT_EQ(list[1].Version, "2.0");
  EXPECT_EQ(list[1].Summary, "Ink summary");
  // Offered in 1.9 and 1.10; by text 1.9 is the greater. The 1.10 install is another branch.
  EXPECT_EQ(list[2].Name, "Zip support");
  EXPECT_EQ(list[2].ID, "org.app.Editor.Plugin.Zip/x86_64/1.9");
  // Its display data comes from "extra", the first remote by name, which names no release.
  EXPECT_EQ(list[2].Version, "");
  EXPECT_FALSE(list[2].Installed);
  EXPECT_EQ(list[2].Size, 0);
}

TEST_F(QueriesTest, AnAppThatIsNotInstalledIsAskedOfItsRemote) {
  // Only remote-info answers; every other command exits with 1. The add-ons are still listed, so
  // neither the app's branch nor the installed list is required.
  FakeFlatpak fake(std::string(R"(case "$2" in
  remote-info) printf ')") + kEditorMetadata + R"(';;
  *) exit 1;;
esac)");
  auto addons = Make(fake)->ListAddons({}, "org.app.Editor");
  ASSERT_TRUE(addons && *addons);
  // The second call, made after info failed. "flathub" is the remote whose catalogue offers the
  // editor.
  EXPECT_THAT(fake.Calls()[1], ElementsAre("--user", "remote-info", "--show-metadata", "--", "flathub", "org.app.Editor"));
  // Without an installed branch only the points with versions count.
  ASSERT_EQ((*addons)->size(), 2u);
  EXPECT_EQ((**addons)[0].Name, "Ink");
  EXPECT_EQ((**addons)[1].Name, "Zip support");
}

// An absent list means the catalogue has no add-ons for the app or there is no index. A present
// but empty one means add-ons exist and none is known to fit.
TEST_F(QueriesTest, AbsentAndEmptyAddOnListsDiffer) {
  FakeFlatpak fake("exit 1");
  // The catalogue knows add-ons of the app, but no metadata says which fit.
  auto none_fit = Make(fake)->ListAddons({}, "org.app.Editor");
  ASSERT_TRUE(none_fit);
  ASSERT_TRUE(*none_fit);
  EXPECT_THAT(**none_fit, IsEmpty());

  // The chess game has no add-ons in either catalogue.
  auto no_addons = Make(fake)->ListAddons({}, "org.game.Chess");
  ASSERT_TRUE(no_addons);
  EXPECT_FALSE(*no_addons);

  auto no_index = Make(fake, /*with_index=*/false)->ListAddons({}, "org.app.Editor");
  ASSERT_TRUE(no_index);
  EXPECT_FALSE(*no_index);
}

TEST_F(QueriesTest, AnAddOnWithoutABranchInItsBundleNeverFits) {
  // A point that names the branchless add-on and allows the app's own branch.
  const std::string metadata = std::string(kEditorMetadata) + "\n[Extension org.app.Editor.Loose]\ndirectory=loose\n";
  // Here the metadata is an argument to '%s' inside double quotes, so it must not contain "$", a
  // backquote or a double quote. "list --app" serves ListInstalled below; the other list call
  // matches no case and prints nothing, so no add-on counts as installed.
  FakeFlatpak fake(R"(case "$2 $3" in
  "info --show-metadata") printf '%s' ")" + metadata + R"(";;
  "info --") printf 'ID: org.app.Editor\nBranch: stable\n';;
  "list --app") printf 'org.app.Editor\tEditor\n';;
esac)");
  // The same metadata is needed twice: ListAddons gets it from the script, while the compatible
  // count of ListInstalled depends on the files on disk.
  Deploy("org.app.Editor", "stable", metadata);
  auto adapter = Make(fake);

  auto addons = adapter->ListAddons({}, "org.app.Editor");
  ASSERT_TRUE(addons && *addons);
  // Loose is missing although the added point names it: with no branch in its bundle there is
  // nothing to compare with "stable".
  EXPECT_THAT(**addons, ElementsAre(Field(&storeapi::AddonSummary::Name, "Dark theme"),
                                    Field(&storeapi::AddonSummary::Name, "Ink"),
                                    Field(&storeapi::AddonSummary::Name, "Zip support")));

  auto listed = adapter->ListInstalled({});
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ((**listed)[0].AddonCount, 5);  // the catalogue counts it
  // Zip, Ink and Dark again; both ways of checking agree that Loose does not fit.
  EXPECT_EQ((**listed)[0].CompatibleAddonCount, 3);
}

}  // namespace
}  // namespace flatpak
