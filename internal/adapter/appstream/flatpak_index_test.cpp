/*
 * Checks the Flatpak index against small catalogues written into a temporary installation
 * directory, then compares its answers with fixed values or with a direct mapping of the parsed
 * XML. A test usually builds XML from the string helpers, writes it under a remote's directory,
 * creates an index on that directory and asks it questions. The first question loads the files, so
 * a later change on disk stays unseen until Refresh, unless the earlier load failed; the order of
 * writes, questions and refreshes is therefore part of each test. The last tests leave the fixture
 * and feed the directory lookup a made-up environment.
 */
#include "internal/adapter/appstream/flatpak_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "internal/adapter/appstream/random_catalogue_test_util.h"
#include "internal/adapter/appstream/test_files.h"
#include "internal/adapter/appstream/text.h"

namespace appstream {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// The origin is the same "x" for every remote. The tests still expect names such as "alpha", so
// the remote must come from the directory and not from this attribute.
std::string Catalogue(std::string_view components) {
  return "<?xml version=\"1.0\"?>\n<components origin=\"x\">" + std::string(components) + "</components>";
}

// The arguments go into the XML unescaped, so they must already be valid markup. `extra` lands
// after the name, inside the component, and can hold icons or categories.
std::string App(std::string_view id, std::string_view name, std::string_view extra = "") {
  return "<component type=\"desktop-application\"><id>" + std::string(id) + "</id><name>" + std::string(name) +
         "</name>" + std::string(extra) + "</component>";
}

// The id doubles as the name, so a test can recognise an add-on's display record by its id. The
// branch is expected from the fourth part of `bundle`: "runtime/org.app.Plugin/x86_64/beta" gives
// "beta".
std::string Addon(std::string_view id, std::string_view parent, std::string_view bundle) {
  return "<component type=\"addon\"><id>" + std::string(id) + "</id><name>" + std::string(id) + "</name><extends>" +
         std::string(parent) + "</extends><bundle type=\"flatpak\">" + std::string(bundle) + "</bundle></component>";
}

// Every test gets its own temporary directory as the installation, so neither a real Flatpak
// installation nor another test's files can change the answers.
class FlatpakIndexTest : public ::testing::Test {
 protected:
  // The architecture is fixed, and "active" is a plain directory here. Cached icons belong in
  // "icons" below the same directory.
  std::string CatalogueDir(std::string_view remote) {
    return dir_ / ("appstream/" + std::string(remote) + "/x86_64/active");
  }
  // Writes one of the two file names and leaves the other alone. A remote written once with gzip
  // and once without therefore has both files, which the test of the preferred format relies on.
  void WriteCatalogue(std::string_view remote, const std::string& xml, bool gzip = true) {
    if (gzip) {
      testing::WriteFile(CatalogueDir(remote) + "/appstream.xml.gz", testing::Gzip(xml));
    } else {
      testing::WriteFile(CatalogueDir(remote) + "/appstream.xml", xml);
    }
  }
  // The locales are set explicitly because the default takes the preferred ones of the
  // environment, and the expected translations would then depend on the machine.
  FlatpakIndexOptions Options() {
    FlatpakIndexOptions options;
    options.installation_dir = dir_.path();
    options.locales = {"de_DE", "de"};
    return options;
  }
  testing::TempDir dir_;
};

TEST_F(FlatpakIndexTest, RemotesAreReadInNameOrderAndTheFirstOneWins) {
  // "beta" is written first on purpose: if the order of creation decided, its record for org.app
  // would win.
  WriteCatalogue("beta", Catalogue(App("org.app", "From beta") + App("org.beta.Only", "B") +
                                   Addon("org.app.Plugin", "org.app", "runtime/org.app.Plugin/x86_64/beta") +
                                   Addon("org.app.Shared", "org.app", "runtime/org.app.Shared/x86_64/24.08")));
  // This remote uses the uncompressed format, so the test also shows that both formats take part
  // in the same order of names.
  WriteCatalogue("alpha",
                 Catalogue(App("org.app", "From alpha") +
                           Addon("org.app.Shared", "org.app", "runtime/org.app.Shared/x86_64/23.08")),
                 /*gzip=*/false);
  FlatpakIndex index(storeapi::kScopeUser, Options());

  const std::optional<Enriched> app = index.Lookup("org.app");
  ASSERT_TRUE(app);
  EXPECT_EQ(app->Name, "From alpha");
  EXPECT_EQ(app->Remote, "alpha");
  EXPECT_EQ(index.RemoteFor("org.app"), "alpha");
  EXPECT_EQ(index.RemoteFor("org.beta.Only"), "beta");
  // Add-on relations come from every remote.
  EXPECT_EQ(index.AddonCount("org.app"), 2);
  EXPECT_THAT(index.AddonIDs("org.app"), UnorderedElementsAre("org.app.Plugin", "org.app.Shared"));
  // Branches are merged across remotes, 23.08 from alpha and 24.08 from beta, although the display
  // record of the same add-on comes from alpha alone.
  EXPECT_THAT(index.AddonBranches("org.app.Shared"), UnorderedElementsAre("23.08", "24.08"));
  EXPECT_THAT(index.AddonBranches("org.app.Plugin"), ElementsAre("beta"));
  EXPECT_EQ(index.AddonsOf("org.app").at("org.app.Shared").Remote, "alpha");
}

TEST_F(FlatpakIndexTest, IdsMatchWithAndWithoutDesktopSuffix) {
  // Four components are written, but ".desktop" and "" both end up with an empty id once the
  // suffix is gone. Such components are not indexed.
  WriteCatalogue("r", Catalogue(App("org.legacy.desktop", "Legacy") + App(".desktop", "Nameless") +
                                App("org.plain", "Plain") + App("", "Empty")));
  FlatpakIndex index(storeapi::kScopeUser, Options());
  EXPECT_EQ(index.Lookup("org.legacy")->Name, "Legacy");
  EXPECT_EQ(index.Lookup("org.legacy.desktop")->Name, "Legacy");
  EXPECT_EQ(index.Lookup("org.plain.desktop")->Name, "Plain");
  // One suffix is removed, not two: the question becomes "org.plain.desktop", while the component
  // is indexed as "org.plain".
  EXPECT_FALSE(index.Lookup("org.plain.desktop.desktop"));
  EXPECT_FALSE(index.Lookup(""));
  EXPECT_FALSE(index.Lookup(".desktop"));
  int entries = 0;
  // The comma expression counts the entry and then returns true, so the visit runs to the end. The
  // result of 2 confirms that the two components with empty ids left no entry behind.
  index.Each([&](const std::string&, const Enriched&) { return ++entries, true; });
  EXPECT_EQ(entries, 2);
}

TEST_F(FlatpakIndexTest, RemoteForCutsARefAtItsFirstSlash) {
  WriteCatalogue("flathub", Catalogue(App("org.app", "A")));
  FlatpakIndex index(storeapi::kScopeUser, Options());
  EXPECT_EQ(index.RemoteFor("org.app/x86_64/stable"), "flathub");
  // The ref is cut first and the suffix removed afterwards. In the other order, the text would end
  // in "/stable" and ".desktop" would stay in the id.
  EXPECT_EQ(index.RemoteFor("org.app.desktop/x86_64/stable"), "flathub");
  // The text before the first slash is empty here, and an empty id has no remote.
  EXPECT_EQ(index.RemoteFor("/org.app"), "");
  EXPECT_EQ(index.RemoteFor("org.other"), "");
}

TEST_F(FlatpakIndexTest, AddonRelationsWithoutABranch) {
  // The three add-ons cover a parent with blanks and a suffix, which still counts as org.app, a
  // bundle of three parts, which has no branch, and a blank parent, which gives no relation.
  WriteCatalogue("r", Catalogue(App("org.app", "A") + Addon("org.app.Short", "  org.app.desktop ", "app/org.app.Short/x86_64") +
                                Addon("org.app.Nothing", "  ", "runtime/org.app.Nothing/x86_64/1") +
                                Addon("org.app.Long", "org.app", "runtime/org.app.Long/x86_64/stable/extra")));
  FlatpakIndex index(storeapi::kScopeUser, Options());
  EXPECT_THAT(index.AddonIDs("org.app"), UnorderedElementsAre("org.app.Short", "org.app.Long"));
  EXPECT_THAT(index.AddonBranches("org.app.Short"), IsEmpty());
  // The bundle does name branch 1, but without a parent the component is not recorded as an
  // add-on, so its branch is not kept either.
  EXPECT_THAT(index.AddonBranches("org.app.Nothing"), IsEmpty());
  // The fourth part is the branch and what follows it is ignored: ".../x86_64/stable/extra" gives
  // "stable".
  EXPECT_THAT(index.AddonBranches("org.app.Long"), ElementsAre("stable"));
  // The parent in the question is normalised like the one in the catalogue, so the suffix makes no
  // difference on either side.
  EXPECT_EQ(index.AddonCount("org.app.desktop"), 2);
  EXPECT_EQ(index.AddonCount("org.none"), 0);
}

TEST_F(FlatpakIndexTest, AddonsOfGivesTheDisplayDataOfEachAddon) {
  // The bundle names "x" while the component id is org.app.Indexed. The answer is keyed by the
  // component id, so the second part of the bundle plays no role in it.
  WriteCatalogue("r", Catalogue(App("org.app", "A") + Addon("org.app.Indexed", "org.app", "runtime/x/x86_64/1")));
  FlatpakIndex index(storeapi::kScopeUser, Options());
  const auto addons = index.AddonsOf("org.app");
  ASSERT_EQ(addons.size(), 1u);
  EXPECT_EQ(addons.at("org.app.Indexed").Name, "org.app.Indexed");
  EXPECT_THAT(index.AddonsOf("org.none"), IsEmpty());
}

TEST_F(FlatpakIndexTest, SkipsRemotesWithoutAReadableCatalogue) {
  // The XML ends before its elements are closed. The parser has seen the id "broken" by then, yet
  // nothing of a catalogue that fails to parse may reach the index.
  WriteCatalogue("aaa-broken", "<components><component><id>broken</id>");
  WriteCatalogue("bbb", Catalogue(App("org.good", "Good")));
  // This remote has the directory but no catalogue file in it.
  std::filesystem::create_directories(CatalogueDir("ccc-empty"));
  testing::WriteFile(dir_ / "appstream/ddd-file", "not a directory");
  // A link to a remote directory is not a remote.
  testing::WriteFile(dir_ / "elsewhere/linked/x86_64/active/appstream.xml", Catalogue(App("org.linked", "L")));
  std::filesystem::create_directory_symlink(dir_ / "elsewhere/linked", dir_ / "appstream/eee-link");
  // The compressed catalogue is preferred.
  WriteCatalogue("fff", Catalogue(App("org.gz", "From gz")));
  // The same remote now has both files with different ids, so the answers show which one was read
  // and that the two are not merged.
  WriteCatalogue("fff", Catalogue(App("org.plain", "From plain")), /*gzip=*/false);

  FlatpakIndex index(storeapi::kScopeUser, Options());
  // Refresh succeeds although several entries are unusable: a bad catalogue costs its own remote,
  // not the whole load.
  ASSERT_TRUE(index.Refresh());
  EXPECT_EQ(index.RemoteFor("org.good"), "bbb");
  EXPECT_FALSE(index.Lookup("broken"));
  EXPECT_FALSE(index.Lookup("org.linked"));
  EXPECT_TRUE(index.Lookup("org.gz"));
  EXPECT_FALSE(index.Lookup("org.plain"));
}

TEST_F(FlatpakIndexTest, CatalogueBeyondTheInflateCapIsSkipped) {
  std::string apps;
  // Each component takes at least 83 bytes, so 200 of them inflate to more than 16,000 bytes, well
  // past the cap of 4096. The catalogue with one component stays far below it.
  for (int i = 0; i < 200; ++i) apps += App("org.app" + std::to_string(i), "App");
  WriteCatalogue("big", Catalogue(apps));
  WriteCatalogue("small", Catalogue(App("org.small", "S")));
  FlatpakIndexOptions options = Options();
  options.max_inflated_bytes = 4096;
  FlatpakIndex index(storeapi::kScopeUser, options);
  // The oversized catalogue is dropped as a whole. Even org.app1, which lies within the first 4096
  // bytes, is absent.
  EXPECT_FALSE(index.Lookup("org.app1"));
  EXPECT_TRUE(index.Lookup("org.small"));
}

TEST_F(FlatpakIndexTest, MissingAppstreamDirectoryIsAnEmptyLoadedIndex) {
  FlatpakIndex index(storeapi::kScopeUser, Options());
  // This question performs the load. A missing directory counts as a successful load with no
  // remotes, unlike the failure in the next test.
  EXPECT_FALSE(index.Lookup("org.app"));
  EXPECT_THAT(index.CategoryApps(), IsEmpty());
  // Loaded: a catalogue that appears later is read on Refresh only.
  WriteCatalogue("r", Catalogue(App("org.app", "A")));
  EXPECT_FALSE(index.Lookup("org.app"));
  ASSERT_TRUE(index.Refresh());
  EXPECT_TRUE(index.Lookup("org.app"));
}

TEST_F(FlatpakIndexTest, UnreadableAppstreamDirectoryIsRetriedOnTheNextQuery) {
  // A regular file at this path makes listing it fail with "Not a directory", which is an error
  // and not the harmless case of a missing directory.
  testing::WriteFile(dir_ / "appstream", "a file where a directory belongs");
  FlatpakIndex index(storeapi::kScopeUser, Options());
  auto refreshed = index.Refresh();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().Text(), "read " + (dir_ / "appstream") + ": Not a directory");
  // A question has no way to report the failed load, so it answers as if nothing were indexed. It
  // also tries the load again, and fails again.
  EXPECT_FALSE(index.Lookup("org.app"));

  std::filesystem::remove(dir_ / "appstream");
  WriteCatalogue("r", Catalogue(App("org.app", "A")));
  EXPECT_TRUE(index.Lookup("org.app"));  // the failed load left the index unloaded
}

TEST_F(FlatpakIndexTest, PermissionDeniedOnTheAppstreamDirectory) {
  // Root bypasses the permission bits, so mode 0 would not make the load fail.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any directory";
  WriteCatalogue("r", Catalogue(App("org.app", "A")));
  ::chmod((dir_ / "appstream").c_str(), 0);
  FlatpakIndex index(storeapi::kScopeUser, Options());
  // The result is stored and the mode put back before anything is asserted. A failing ASSERT
  // leaves the test at once, and the directory would otherwise stay at mode 0.
  auto refreshed = index.Refresh();
  ::chmod((dir_ / "appstream").c_str(), 0755);
  ASSERT_FALSE(refreshed);
  EXPECT_THAT(refreshed.error().Text(), StartsWith("read " + (dir_ / "appstream") + ": "));
}

TEST_F(FlatpakIndexTest, FailedRefreshKeepsThePreviousContent) {
  WriteCatalogue("r", Catalogue(App("org.app", "A")));
  FlatpakIndex index(storeapi::kScopeUser, Options());
  // This must succeed before the directory is destroyed, because there is no previous content to
  // keep until one load has worked.
  ASSERT_TRUE(index.Lookup("org.app"));
  std::filesystem::remove_all(dir_ / "appstream");
  testing::WriteFile(dir_ / "appstream", "file");
  // The error is still reported to the caller even though questions go on being answered from the
  // old content.
  EXPECT_FALSE(index.Refresh());
  EXPECT_TRUE(index.Lookup("org.app"));
}

TEST_F(FlatpakIndexTest, QueriesAnswerFromTheOldContentWhileARefreshReads) {
  // The uncompressed format is needed because the pipe later takes this file's place. A compressed
  // file left beside it would be preferred, and the pipe would never be opened.
  WriteCatalogue("r", Catalogue(App("org.old", "Old")), /*gzip=*/false);
  FlatpakIndex index(storeapi::kScopeUser, Options());
  // Loads the old content now. Otherwise the questions asked during the refresh would need a first
  // load of their own and wait for the one in progress.
  ASSERT_TRUE(index.Lookup("org.old"));

  // The new catalogue is a pipe: the refresh blocks in reading it until the test writes.
  const std::string pipe = CatalogueDir("r") + "/appstream.xml";
  // mkfifo fails when the path exists, so the regular file has to go first.
  std::filesystem::remove(pipe);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // The explicit launch policy matters: a deferred task would not start before get(), and the open
  // below would wait for a reader that never comes.
  auto refresh = std::async(std::launch::async, [&] { return index.Refresh(); });
  const int writer = ::open(pipe.c_str(), O_WRONLY);  // returns once the refresh has opened the pipe
  ASSERT_GE(writer, 0);

  // The refresh has the pipe open but no data yet, so it cannot have finished. An answer at this
  // point proves that questions do not wait for the reading.
  EXPECT_TRUE(index.Lookup("org.old"));
  EXPECT_EQ(index.RemoteFor("org.old"), "r");
  EXPECT_FALSE(index.Lookup("org.new"));

  const std::string xml = Catalogue(App("org.new", "New"));
  // The document is far smaller than a pipe's buffer, so one write takes it whole. The reader sees
  // the end of the file once the writer is closed, which therefore has to happen before get().
  ASSERT_EQ(::write(writer, xml.data(), xml.size()), static_cast<ssize_t>(xml.size()));
  ::close(writer);
  ASSERT_TRUE(refresh.get());
  EXPECT_FALSE(index.Lookup("org.old"));
  EXPECT_TRUE(index.Lookup("org.new"));
}

TEST_F(FlatpakIndexTest, ConcurrentFirstQueriesAllSeeTheLoadedContent) {
  WriteCatalogue("r", Catalogue(App("org.app", "A")));
  FlatpakIndex index(storeapi::kScopeUser, Options());
  // The futures are collected so that the eight tasks overlap. A future from std::async that is
  // dropped waits for its task, which would run them one after another.
  std::vector<std::future<bool>> answers;
  for (int i = 0; i < 8; ++i) {
    answers.push_back(std::async(std::launch::async, [&] { return index.Lookup("org.app").has_value(); }));
  }
  for (auto& a : answers) EXPECT_TRUE(a.get());
}

TEST_F(FlatpakIndexTest, LookupBuildsTheDisplayRecord) {
  // The cached icon must exist on disk, because its URL is given out only when the file is found
  // under the size folder.
  testing::WriteFile(CatalogueDir("flathub") + "/icons/64x64/org.app.png", "png");
  WriteCatalogue("flathub", Catalogue(R"(<component type="desktop-application">
      <id>org.app.desktop</id>
      <name>App</name><name xml:lang="de">Anwendung</name>
      <summary>Sum</summary><summary xml:lang="de_AT">Zusammenfassung</summary>
      <description><p>Long</p><p>text</p></description>
      <icon type="remote" width="128" height="128">https://icons/128.png</icon>
      <icon type="cached" width="64" height="64">org.app.png</icon>
      <url type="bugtracker">https://bugs</url>
      <url type="homepage">https://first</url><url type="homepage">https://second</url>
      <project_license>MIT</project_license>
      <categories><category>Game</category></categories>
    </component>)"));
  FlatpakIndex index(storeapi::kScopeUser, Options());
  const std::optional<Enriched> e = index.Lookup("org.app");
  ASSERT_TRUE(e);
  const std::string icon = "file://" + CatalogueDir("flathub") + "/icons/64x64/org.app.png";
  EXPECT_EQ(e->Name, "Anwendung");
  // The options ask for de_DE and de, and the text is marked de_AT. It is still chosen over the
  // unmarked one, so a regional variant of the same language is good enough.
  EXPECT_EQ(e->Summary, "Zusammenfassung");
  EXPECT_EQ(e->Description, "Long\ntext");
  // The local 64 pixel file wins over the remote icon of 128 pixels: for the single URL, being
  // cached counts more than size.
  EXPECT_EQ(e->IconURL, icon);
  EXPECT_EQ(e->IconURLs, (std::map<int64_t, std::string>{{64, icon}, {128, "https://icons/128.png"}}));
  // With several homepage entries, the first in document order is used.
  EXPECT_EQ(e->Homepage, "https://first");
  EXPECT_EQ(e->License, "MIT");
  EXPECT_EQ(e->Remote, "flathub");
  ASSERT_TRUE(e->AppStream);
  EXPECT_EQ(e->AppStream->OriginRemote, "flathub");
  EXPECT_EQ(e->AppStream->BugtrackerURL, "https://bugs");
  EXPECT_THAT(e->AppStream->Paragraphs, ElementsAre("Long", "text"));

  WriteCatalogue("flathub", Catalogue(App("org.bare", "Bare")));
  ASSERT_TRUE(index.Refresh());
  // A component with just an id and a name has nothing for the detailed record, which is then
  // absent and not an empty object.
  EXPECT_EQ(index.Lookup("org.bare")->AppStream, std::nullopt);
}

TEST_F(FlatpakIndexTest, ParagraphTranslationsShowOnlyTheChosenLanguage) {
  WriteCatalogue("flathub", Catalogue(R"(<component type="desktop-application">
      <id>org.app</id><name>App</name>
      <description>
        <p>English.</p>
        <p xml:lang="de">Deutsch.</p>
        <p xml:lang="fr">Fran&#231;ais.</p>
        <ul><li>One</li><li xml:lang="de">Eins</li><li xml:lang="fr">Un</li><li>Two</li></ul>
      </description>
      <releases><release version="1"><description>
        <p>Fixed.</p><p xml:lang="de">Behoben.</p><p xml:lang="fr">Corrig&#233;.</p>
      </description></release></releases>
    </component>)"));
  FlatpakIndex index(storeapi::kScopeUser, Options());
  const std::optional<Enriched> e = index.Lookup("org.app");
  ASSERT_TRUE(e);
  // "Eins" replaces "One" and the French text is dropped, while "Two" stays because it has no
  // translation. The plain description also keeps the blank line and the eight spaces of
  // indentation that stand before the list in the XML.
  EXPECT_EQ(e->Description, "Deutsch.\n\n        Eins\nTwo");
  ASSERT_TRUE(e->AppStream);
  // The structured form drops that spacing and turns the whole list into one paragraph with a
  // bullet per item.
  EXPECT_THAT(e->AppStream->Paragraphs, ElementsAre("Deutsch.", "\u2022 Eins\n\u2022 Two"));
  ASSERT_EQ(e->AppStream->Releases.size(), 1u);
  EXPECT_EQ(e->AppStream->Releases[0].Notes, "Behoben.");
}

TEST_F(FlatpakIndexTest, DisplayRecordEqualsTheMappingOfTheFullComponent) {
  // The index keeps only what the display needs, read once per load; the
  // answer must not differ from mapping the component as read.
  const std::string component = R"(<component type="desktop-application">
      <id>org.rich</id>
      <name xml:lang="fr">Riche</name><name>Rich</name><name xml:lang="de">Reich</name>
      <summary>S</summary><summary xml:lang="de_CH">Z</summary>
      <description xml:lang="fr"><p>FR</p></description>
      <description><p>Intro &amp; more</p><ul><li>One</li><li>Two</li></ul><p>Outro</p></description>
      <description xml:lang="de"><p>Einleitung</p><ol><li>Eins</li></ol></description>
      <developer><name xml:lang="de">Entwickler</name><name>Dev</name></developer>
      <screenshots><screenshot><caption>Cap</caption><caption xml:lang="de">Bild</caption>
        <image type="thumbnail" width="100">t100</image><image type="source">s1</image>
        <image type="thumbnail" width="300">t300</image><image type="thumbnail" width="300">t300b</image>
        <image type="source">s2</image><image type="thumbnail" width="20">t20</image></screenshot>
        <screenshot><image type="thumbnail" width="7">only</image></screenshot></screenshots>
      <releases>
        <release version="2" date="2024-01-01"><description><p>Two</p></description>
          <description xml:lang="de"><p>Zwei &lt;neu&gt;</p></description></release>
        <release version="1" timestamp="1600000000"><description xml:lang="fr"><p>Un</p></description></release>
        <release version="0"/>
      </releases>
      <custom><value key="flathub::verification::verified">true</value>
        <value key="flathub::verification::method">website</value>
        <value key="flathub::verification::website">rich.org</value><value key="x">y</value></custom>
      <keywords><keyword>k</keyword><keyword xml:lang="de">s</keyword></keywords>
      <categories><category>Office</category></categories>
    </component>)";
  WriteCatalogue("r", Catalogue(component));
  // Parse keeps the texts of every language, so this full component can be mapped for any locale
  // below and serves as the reference for the index.
  auto full = Parse(Catalogue(component));
  ASSERT_TRUE(full);
  const Component& c = full->Components.at(0);
  // The sets cover no preference at all, a region with its language, a language that some fields
  // lack, and a region that occurs in the summary alone. The index is rebuilt for each, since its
  // texts are chosen while loading.
  for (const Locales& locales : std::vector<Locales>{{}, {"de_DE", "de"}, {"fr"}, {"de_CH"}}) {
    FlatpakIndexOptions options = Options();
    options.locales = locales;
    FlatpakIndex index(storeapi::kScopeUser, options);
    const std::optional<Enriched> e = index.Lookup("org.rich");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Name, pickLocalizedText(c.Names, locales));
    EXPECT_EQ(e->Summary, c.SummaryDescription(locales).Summary);
    EXPECT_EQ(e->Description, c.SummaryDescription(locales).Description);
    EXPECT_EQ(e->AppStream, c.ToAppStream("r", locales)) << ::testing::PrintToString(locales);
  }
}

// The display record the mapping gives for the whole component, icons looked up on disk.
Enriched FullMapping(const Component& c, const std::string& remote, const std::string& icon_base,
                     const Locales& locales) {
  Enriched e;
  e.Name = pickLocalizedText(c.Names, locales);
  const SummaryAndDescription texts = c.SummaryDescription(locales);
  e.Summary = texts.Summary;
  e.Description = texts.Description;
  // Both icon calls look at the files below `icon_base`, so the icons must be on disk before this
  // runs, just as for the index.
  e.IconURL = c.IconPath(icon_base);
  e.IconURLs = c.IconPaths(icon_base);
  // Stops at the first homepage, the rule that the index has to match; without the break the last
  // one would win.
  for (const url& u : c.URLs) {
    if (u.Type == "homepage") {
      e.Homepage = u.Ref;
      break;
    }
  }
  e.License = c.ProjectLicense;
  e.Remote = remote;
  e.AppStream = c.ToAppStream(remote, locales);
  return e;
}

// `name` becomes the last part of the test's name, so it must be unique and consist of letters,
// digits or underscores.
struct ShapeCase {
  const char* name;
  testing::RandomShape shape;
};

// Combines the directory helpers of the fixture with the parameter, so the random tests write
// catalogues in the same way as the fixed ones.
class RandomCatalogueTest : public FlatpakIndexTest, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(RandomCatalogueTest, EveryAnswerEqualsTheMappingOfTheWholeComponent) {
  // Two remotes: "alpha" provides the first ids, "beta" more of them and the
  // rest; the first remote that provides an id wins.
  struct Remote {
    std::string name;
    int components;
  };
  // This order must stay alphabetical. The expected records below keep the first remote seen,
  // while the index goes by name.
  const std::vector<Remote> remotes = {{"alpha", 30}, {"beta", 50}};
  for (unsigned seed = 1; seed <= 2; ++seed) {
    std::map<std::string, std::pair<Component, std::string>> expected;  // id -> component, remote
    std::map<std::string, std::set<std::string>> addons;
    for (const Remote& remote : remotes) {
      // The sum gives each remote and round its own generator seed: 40 and 60 in the first round,
      // 50 and 70 in the second. The runs are repeatable, and a failure can be reproduced from the
      // seed in the trace.
      testing::RandomCatalogue generator(GetParam().shape, seed * 10 + remote.components);
      const std::string xml = Catalogue(generator.Components(remote.components));
      // One remote is compressed and the other is not, so both ways of reading are compared. The
      // second round overwrites the same two files.
      WriteCatalogue(remote.name, xml, /*gzip=*/remote.name == "alpha");
      for (const std::string& icon : generator.IconFiles(remote.components)) {
        testing::WriteFile(CatalogueDir(remote.name) + "/icons/" + icon, "png");
      }
      auto doc = Parse(xml);
      ASSERT_TRUE(doc) << doc.error().Text();
      for (const Component& c : doc->Components) {
        const std::string id(TrimSuffixOnce(c.ID, ".desktop"));
        // try_emplace leaves an existing id untouched, so a component that beta also provides
        // keeps alpha's record.
        expected.try_emplace(id, c, remote.name);
        // Relations are collected from both remotes, even when the id's display record belongs to
        // the other one. The set removes an add-on that both of them list under the same parent.
        for (const std::string& parent : c.Extends) addons[parent].insert(id);
      }
    }
    for (const Locales& locales : std::vector<Locales>{{}, {"de_AT", "de"}, {"fr"}, {"de_CH"}, {"pt_BR", "pt"}}) {
      SCOPED_TRACE(::testing::PrintToString(locales) + " seed " + std::to_string(seed));
      FlatpakIndexOptions options = Options();
      options.locales = locales;
      FlatpakIndex index(storeapi::kScopeUser, options);
      for (const auto& [id, entry] : expected) {
        const auto& [component, remote] = entry;
        const Enriched want = FullMapping(component, remote, CatalogueDir(remote) + "/icons", locales);
        EXPECT_EQ(index.Lookup(id), want) << id;
        // The second question guards against an answer that changes the stored record, for example
        // by moving text out of it.
        EXPECT_EQ(index.Lookup(id), want) << id << " asked again";
        EXPECT_EQ(index.RemoteFor(id), remote) << id;
      }
      for (const auto& [parent, ids] : addons) {
        std::map<std::string, Enriched> want;
        for (const std::string& id : ids) {
          // Every id in `addons` was entered in `expected` by the loop above, so at() finds it.
          // The remote is the one whose record won, which also decides the icon directory.
          const auto& [component, remote] = expected.at(id);
          want.emplace(id, FullMapping(component, remote, CatalogueDir(remote) + "/icons", locales));
        }
        EXPECT_EQ(index.AddonsOf(parent), want) << parent;
      }
      // A refresh that finds everything as it was answers the same.
      ASSERT_TRUE(index.Refresh());
      const auto& [first_id, first] = *expected.begin();
      EXPECT_EQ(index.Lookup(first_id), FullMapping(first.first, first.second, CatalogueDir(first.second) + "/icons",
                                                    locales));
    }
  }
}

// The last argument turns the shape's name into the test suffix, giving ".../Varied" in place of
// ".../0".
INSTANTIATE_TEST_SUITE_P(Shapes, RandomCatalogueTest,
                         ::testing::Values(ShapeCase{"Varied", testing::RandomShape::kVaried},
                                           ShapeCase{"Translated", testing::RandomShape::kTranslated},
                                           ShapeCase{"PerParagraph", testing::RandomShape::kPerParagraph}),
                         [](const ::testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST_F(FlatpakIndexTest, RefreshReadsWhatChangedAndAnswersAsAFreshIndex) {
  // The remote is called "bbb" so that "aaa" can later sort before it.
  WriteCatalogue("bbb", Catalogue(App("org.app", "From bbb") + App("org.bbb", "B")));
  FlatpakIndex index(storeapi::kScopeUser, Options());
  ASSERT_EQ(index.Lookup("org.app")->Name, "From bbb");

  // Unchanged: nothing read, the same answers.
  ASSERT_TRUE(index.Refresh());
  EXPECT_EQ(index.Lookup("org.app")->Name, "From bbb");

  // Rewritten in place with text of the same length.
  WriteCatalogue("bbb", Catalogue(App("org.app", "From BBB") + App("org.bbb", "B")));
  ASSERT_TRUE(index.Refresh());
  // "From BBB" is as long as "From bbb", so the length of the XML cannot reveal the change. A
  // reuse check based on size alone would fail here.
  EXPECT_EQ(index.Lookup("org.app")->Name, "From BBB");

  // Cached icons appear while the catalogue stays as it was: in a new size
  // folder, then in a folder that is there already.
  WriteCatalogue("bbb", Catalogue(App("org.app", "From BBB", R"(<icon type="cached" width="64" height="64">a.png</icon>)") +
                                  App("org.bbb", "B", R"(<icon type="cached" width="64" height="64">b.png</icon>)")));
  ASSERT_TRUE(index.Refresh());
  // The catalogue names a.png, but no such file exists yet. A missing cached icon gives no URL,
  // not a broken one.
  EXPECT_EQ(index.Lookup("org.app")->IconURL, "");
  testing::WriteFile(CatalogueDir("bbb") + "/icons/64x64/a.png", "png");
  ASSERT_TRUE(index.Refresh());
  EXPECT_EQ(index.Lookup("org.app")->IconURL, "file://" + CatalogueDir("bbb") + "/icons/64x64/a.png");
  EXPECT_EQ(index.Lookup("org.bbb")->IconURL, "");
  // The 64x64 folder exists by now, so the new file alters that folder and not "icons" itself.
  // Watching the top directory alone would miss it.
  testing::WriteFile(CatalogueDir("bbb") + "/icons/64x64/b.png", "png");
  ASSERT_TRUE(index.Refresh());
  EXPECT_EQ(index.Lookup("org.bbb")->IconURL, "file://" + CatalogueDir("bbb") + "/icons/64x64/b.png");

  // A new remote that sorts first takes over the ids it provides; the old one keeps the rest.
  WriteCatalogue("aaa", Catalogue(App("org.app", "From aaa")));
  ASSERT_TRUE(index.Refresh());
  EXPECT_EQ(index.Lookup("org.app")->Name, "From aaa");
  // The remote "aaa" lacks org.bbb, so precedence works for each id and not for whole remotes.
  EXPECT_EQ(index.RemoteFor("org.bbb"), "bbb");

  // A remote that goes away takes its ids with it.
  std::filesystem::remove_all(dir_ / "appstream/aaa");
  ASSERT_TRUE(index.Refresh());
  // The file of "bbb" did not change while "aaa" covered its org.app. Its own record must
  // therefore survive being hidden, or it could not come back here.
  EXPECT_EQ(index.Lookup("org.app")->Name, "From BBB");

  // A new index has no previous content to reuse, so it shows what a full reading gives after all
  // the partial ones.
  FlatpakIndex fresh(storeapi::kScopeUser, Options());
  for (const char* id : {"org.app", "org.bbb"}) EXPECT_EQ(index.Lookup(id), fresh.Lookup(id)) << id;
  EXPECT_EQ(index.CategoryApps(), fresh.CategoryApps());
}

TEST_F(FlatpakIndexTest, CachedIconsAreListedOncePerLoad) {
  const std::string icons = CatalogueDir("r") + "/icons";
  testing::WriteFile(icons + "/64x64/a.png", "png");
  std::filesystem::create_directories(icons + "/128x128");
  // The target is relative to the folder of the link, so it leads to icons/64x64/a.png. A link to
  // an existing file counts as an icon.
  std::filesystem::create_symlink("../64x64/a.png", icons + "/128x128/b.png");
  std::filesystem::create_directories(icons + "/48x48");
  // This link leads nowhere. Size 48 must be missing from the answer although a directory listing
  // shows the name.
  std::filesystem::create_symlink("missing.png", icons + "/48x48/c.png");
  WriteCatalogue("r", Catalogue(R"(<component><id>org.app</id>
      <icon type="cached" width="64" height="64">a.png</icon>
      <icon type="cached" width="128" height="128">b.png</icon>
      <icon type="cached" width="48" height="48">c.png</icon>
      <icon type="cached" width="32" height="32">d.png</icon>
      <icon type="remote" width="32">https://r/32.png</icon></component>)"));
  FlatpakIndex index(storeapi::kScopeUser, Options());
  const auto url = [&](const std::string& rel) { return "file://" + icons + "/" + rel; };
  EXPECT_EQ(index.Lookup("org.app")->IconURL, url("128x128/b.png"));
  // Size 32 falls back to the remote URL because d.png is not there yet, and 48 has neither a
  // usable file nor a remote icon.
  EXPECT_EQ(index.Lookup("org.app")->IconURLs, (std::map<int64_t, std::string>{
                                                   {32, "https://r/32.png"},
                                                   {64, url("64x64/a.png")},
                                                   {128, url("128x128/b.png")}}));

  // A catalogue and its icons are deployed together: the index sees a new
  // icon with the catalogue that names it, on Refresh.
  testing::WriteFile(icons + "/32x32/d.png", "png");
  // The file exists now, but the record was built during the load and does not look at the disk
  // again.
  EXPECT_EQ(index.Lookup("org.app")->IconURLs.at(32), "https://r/32.png");
  ASSERT_TRUE(index.Refresh());
  // For the same size, the local file replaces the remote URL. The catalogue did not change, so
  // the new folder alone has to trigger the rebuild.
  EXPECT_EQ(index.Lookup("org.app")->IconURLs.at(32), url("32x32/d.png"));
}

TEST_F(FlatpakIndexTest, Categories) {
  // The first component names Game twice, once with blanks around it, and has one blank category.
  // Blanks are trimmed, the duplicate is kept and the empty name is dropped.
  const std::string cats = "<categories><category>Game</category><category> Game </category>"
                           "<category>  </category><category>AudioVideo</category></categories>";
  WriteCatalogue("r", Catalogue(App("org.one", "One", cats) +
                                App("org.two", "Two", "<categories><category>game</category></categories>") +
                                App("org.three", "Three", "<categories><category>GAME</category></categories>") +
                                App("org.none", "None")));
  FlatpakIndex index(storeapi::kScopeUser, Options());

  // Spellings that differ in case stay separate keys, and org.one is listed twice under Game
  // because duplicates are not merged.
  EXPECT_EQ(index.CategoryApps(), (std::map<std::string, std::vector<std::string>>{
                                      {"AudioVideo", {"org.one"}},
                                      {"GAME", {"org.three"}},
                                      {"Game", {"org.one", "org.one"}},
                                      {"game", {"org.two"}},
                                  }));
  // The counts follow those lists, so Game has 2 although a single id names it.
  EXPECT_EQ(index.CategoryCounts(), (std::map<std::string, int64_t>{
                                        {"AudioVideo", 1}, {"GAME", 1}, {"Game", 2}, {"game", 1}}));
  const auto games = index.AppsInCategory("game");
  // The three spellings list four ids in total, but the answer is a map by id, so the repeated
  // org.one counts once.
  EXPECT_EQ(games.size(), 3u);
  EXPECT_EQ(games.at("org.two").Name, "Two");
  EXPECT_EQ(index.AppsInCategory("GAME").size(), 3u);
  // The question is compared without regard to case but is not trimmed, unlike the names in the
  // catalogue.
  EXPECT_THAT(index.AppsInCategory(" game"), IsEmpty());
  EXPECT_THAT(index.AppsInCategory(""), IsEmpty());
}

TEST_F(FlatpakIndexTest, EachStopsWhenTheVisitorSaysSo) {
  WriteCatalogue("r", Catalogue(App("a", "A") + App("b", "B") + App("c", "C")));
  FlatpakIndex index(storeapi::kScopeUser, Options());
  std::vector<std::string> seen;
  index.Each([&](const std::string& id, const Enriched& e) {
    seen.push_back(id + "=" + e.Name);
    // The first visit leaves one element and returns true; the second leaves two and returns
    // false. The visited element that stops the loop is itself recorded, and "c" is never reached.
    return seen.size() < 2;
  });
  EXPECT_THAT(seen, ElementsAre("a=A", "b=B"));
}

TEST(FlatpakBaseDirTest, FollowsScopeAndEnvironment) {
  auto env = [](std::map<std::string, std::string> vars) -> platform::Getenv {
    // The map is captured by value because the returned function outlives the call. A variable
    // that is not in the map reads as an empty string, so unset and empty look the same.
    return [vars](const char* name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
  };
  EXPECT_EQ(FlatpakBaseDir("system", env({{"HOME", "/home/u"}})), "/var/lib/flatpak");
  // The trailing slash must not show up as a double one in the result, and XDG_DATA_HOME takes
  // precedence over HOME.
  EXPECT_EQ(FlatpakBaseDir("user", env({{"XDG_DATA_HOME", "/data/"}, {"HOME", "/home/u"}})), "/data/flatpak");
  EXPECT_EQ(FlatpakBaseDir("user", env({{"HOME", "/home/u/"}})), "/home/u/.local/share/flatpak");
  // An empty XDG_DATA_HOME is treated as unset. Using it as it stands would give a path at the
  // root of the file system.
  EXPECT_EQ(FlatpakBaseDir("user", env({{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}})),
            "/home/u/.local/share/flatpak");
  auto missing = FlatpakBaseDir("user", env({}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "home dir: $HOME is not defined");
}

TEST(FlatpakBaseDirTest, IndexWithoutHomeIsEmptyAndRefreshReportsWhy) {
  FlatpakIndexOptions options;
  // Every variable reads as empty and no installation directory is set, so the lookup has nothing
  // to fall back on.
  options.getenv = [](const char*) { return std::string(); };
  FlatpakIndex index(storeapi::kScopeUser, options);
  // Creating the index and asking it both work without a directory; the reason appears only in the
  // result of Refresh.
  EXPECT_FALSE(index.Lookup("org.app"));
  auto refreshed = index.Refresh();
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().Text(), "home dir: $HOME is not defined");
}

}  // namespace
}  // namespace appstream
