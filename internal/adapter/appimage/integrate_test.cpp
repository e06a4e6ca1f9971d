// Integration of real AppImage-shaped files: the files written, their modes
// and content, and the row.
#include <absl/time/clock.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "internal/adapter/appimage/adapter_fixture_test_util.h"
#include "internal/adapter/appimage/tree.h"
#include "pkg/storeapi/json.h"

namespace appimage {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::AdapterFixture;
namespace fs = std::filesystem;
using testutil::ReadWhole;

constexpr const char* kGithubInfo = "gh-releases-zsync|owner|demo|latest|Demo-*x86_64.AppImage.zsync";

// Reads the mode with lstat, so a symlink reports its own bits and not those of its target. The
// mask 07777 drops the file type and keeps permission, setuid, setgid and sticky bits. A path that
// can't be read gives -1, which equals no expected mode.
int ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The sample app with its AppStream icon named after its id.
testing_support::AppImageSpec DemoSpec() {
  testing_support::AppImageSpec spec = testing_support::SampleAppImage("Demo");
  std::string& metainfo = spec.files["usr/share/metainfo/org.example.Demo.metainfo.xml"];
  // The 12 is the length of ">demo</icon>": 5 characters up to the tag and 7 for "</icon>". If the
  // sample metainfo loses that text, find returns npos and replace throws std::out_of_range, so a
  // changed sample can't go unnoticed.
  metainfo.replace(metainfo.find(">demo</icon>"), 12, ">org.example.Demo</icon>");
  spec.files["usr/share/icons/hicolor/128x128/apps/org.example.Demo.png"] = testing_support::PngBytes("128-AS");
  spec.update_info = kGithubInfo;
  return spec;
}

// The parameter is the scope passed to Make. WithParamInterface adds it without deriving from
// ::testing::Test a second time, which TestWithParam would do.
class IntegrateTest : public AdapterFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(IntegrateTest, WritesEntryIconsMetadataAndRow) {
  Adapter& adapter = Make({"", 2, "error"}, GetParam());
  const std::string built = Build(DemoSpec(), "Demo-1.0.AppImage");
  const std::string staged = Stage(built, "Demo");
  // The caller's version is "0.9" while the packaged entry carries 1.0, so the row checks below
  // can tell which of the two was stored.
  auto done = adapter.integrate({}, "op-1", "Demo", staged, "https://example.org/Demo-1.0.AppImage", "", "0.9");
  ASSERT_TRUE(done) << done.error().Text();

  const ScopePaths p = TestPaths();
  const std::string final_path = p.appsDir + "/Demo.AppImage";
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_EQ(ModeOf(final_path), 0755);
  // Compares with the built file, which still exists because staging works on a separate copy.
  EXPECT_EQ(ReadWhole(final_path), ReadWhole(built));

  const std::string desktop = p.desktopDir + "/Demo.desktop";
  EXPECT_EQ(ModeOf(desktop), 0644);
  // The whole text is compared, so key order, the blank line before TryExec and the missing final
  // newline all count. Exec and TryExec both name the installed path, not the staged one.
  EXPECT_EQ(ReadWhole(desktop),
            "[Desktop Entry]\nType=Application\nName=Demo App\nExec=env DESKTOPINTEGRATION=1 " + final_path +
                " %U\nIcon=demo\nCategories=Utility;\nX-AppImage-Version=1.0\n\nTryExec=" + final_path +
                "\nStartupWMClass=demo");

  const std::string icon48 = p.iconDir + "/hicolor/48x48/apps/demo.png";
  const std::string icon_svg = p.iconDir + "/hicolor/scalable/apps/demo.svg";
  const std::string icon_as = p.iconDir + "/hicolor/128x128/apps/org.example.Demo.png";
  EXPECT_EQ(ReadWhole(icon48), testing_support::PngBytes("48"));
  EXPECT_EQ(ModeOf(icon48), 0644);
  EXPECT_EQ(ReadWhole(icon_svg), "<svg/>");
  EXPECT_EQ(ReadWhole(icon_as), testing_support::PngBytes("128-AS")) << "the AppStream icon outlives the unpacked tree";
  EXPECT_FALSE(fs::exists(p.binDir + "/demo")) << "an app with a desktop entry gets no command link";
  EXPECT_TRUE(fs::is_empty(root_ + "/tmp")) << "the extraction directory is removed";

  auto row = lookupInstalledFull(*db_, "Demo");
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->displayName, "Demo App");
  EXPECT_EQ(row->appimagePath, final_path);
  EXPECT_EQ(row->desktopFile, desktop);
  // Order matters here: the two icons named by the entry come first, and the AppStream icon
  // follows as a third path because its file name differs.
  EXPECT_THAT(row->iconPaths, ElementsAre(icon48, icon_svg, icon_as));
  EXPECT_EQ(row->sourceURL, "https://example.org/Demo-1.0.AppImage");
  EXPECT_EQ(row->zsyncURL, "");
  EXPECT_EQ(row->version, "1.0") << "the entry's X-AppImage-Version wins over the caller's";
  EXPECT_LT(absl::Now() - row->installedAt, absl::Minutes(1));
  EXPECT_EQ(row->updateProvider, "github");
  // Plain concatenation gives valid JSON here because kGithubInfo holds no quote, backslash or
  // control character that would need escaping.
  EXPECT_EQ(row->updateConfig, std::string("{\"provider\":\"github\",\"embedded\":\"") + kGithubInfo + "\"}");
  EXPECT_EQ(row->availableVersion, "");
  EXPECT_EQ(row->binSymlink, "");
  EXPECT_EQ(row->asSummary, "Does things & more");
  EXPECT_EQ(row->asDescription, "Does things & more\n\nA longer description.");
  EXPECT_EQ(row->asIcon, "file://" + icon_as);
  auto appstream = storeapi::Unmarshal<storeapi::AppStream>(row->asJSON);
  ASSERT_TRUE(appstream) << row->asJSON;
  EXPECT_EQ(appstream->Developer, "Example Developers");

  std::vector<std::pair<double, std::string>> progress;
  for (const auto& s : emitter_.Signals()) progress.emplace_back(s.fraction, s.text);
  // ElementsAre fixes the number and order of the signals, and the fractions are compared exactly
  // as doubles. An added, dropped or renumbered progress step therefore has to be changed here
  // too.
  EXPECT_THAT(progress, ElementsAre(std::pair{0.88, std::string("extracting Demo")},
                                    std::pair{0.95, std::string("installing icons for Demo")},
                                    std::pair{1.0, std::string("installed Demo")}));
}

// The generator turns the scope into the test's name suffix, "user" or "system". gtest accepts
// just letters, digits and underscores there, so a new value must keep to them.
INSTANTIATE_TEST_SUITE_P(Scopes, IntegrateTest, ::testing::Values("user", "system"),
                         [](const auto& info) { return std::string(info.param); });

class IntegrateVariantsTest : public AdapterFixture {
 protected:
  // Overriding SetUp would skip the fixture's own set-up, so it is called first. Make then creates
  // the adapter with default settings, and the tests below use it without calling Make themselves.
  void SetUp() override {
    AdapterFixture::SetUp();
    Make();
  }
};

// With no entry to read, the row falls back on what the caller gave: the display name is the app
// name "Tool" and the version is "2.0". The ".DirIcon" in the tree is not enough to install an
// icon, and the icon directory is not even created.
TEST_F(IntegrateVariantsTest, AppWithoutDesktopEntryGetsACommandLinkAndNoIcons) {
  testing_support::AppImageSpec spec;
  spec.files["usr/bin/tool"] = "bin";
  spec.files[".DirIcon"] = "PNG";
  Integrate(Build(spec, "Tool.AppImage"), "Tool", "2.0");
  const ScopePaths p = TestPaths();
  // read_symlink returns the stored target without resolving it, so this checks the exact path
  // written into the link. It throws if the path is not a link.
  EXPECT_EQ(fs::read_symlink(p.binDir + "/tool"), p.appsDir + "/Tool.AppImage");
  auto row = lookupInstalledFull(*db_, "Tool");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->binSymlink, p.binDir + "/tool");
  EXPECT_EQ(row->displayName, "Tool");
  EXPECT_EQ(row->desktopFile, "");
  EXPECT_TRUE(row->iconPaths.empty());
  EXPECT_EQ(row->version, "2.0");
  EXPECT_EQ(row->updateProvider, "");
  EXPECT_FALSE(fs::exists(p.iconDir));
}

TEST_F(IntegrateVariantsTest, AnEmbeddedIconThatIsAnInstalledIconIsListedOnce) {
  testing_support::AppImageSpec spec = testing_support::SampleAppImage("Demo");
  std::string& metainfo = spec.files["usr/share/metainfo/org.example.Demo.metainfo.xml"];
  // The metainfo now names "demo.png", the same file the entry's "Icon=demo" installs at 48x48.
  // The AppStream icon thus resolves to a path already in the list, which stays at two entries
  // instead of the three seen with DemoSpec.
  metainfo.replace(metainfo.find(">demo</icon>"), 12, ">demo.png</icon>");
  Integrate(Build(spec, "Demo.AppImage"), "Demo");
  const ScopePaths p = TestPaths();
  auto row = lookupInstalledFull(*db_, "Demo");
  ASSERT_TRUE(row);
  const std::string icon48 = p.iconDir + "/hicolor/48x48/apps/demo.png";
  EXPECT_THAT(row->iconPaths, ElementsAre(icon48, p.iconDir + "/hicolor/scalable/apps/demo.svg"));
  EXPECT_EQ(row->asIcon, "file://" + icon48);
}

TEST_F(IntegrateVariantsTest, IconsFollowTheEntrysIconName) {
  const ScopePaths p = TestPaths();
  // No "Icon=": no icons, and no command link either, as there is an entry.
  testing_support::AppImageSpec plain;
  // The tree offers both a hicolor icon matching the app's name and a ".DirIcon". Neither may be
  // installed, as icons are chosen by the entry's "Icon=" and not by the app name.
  plain.files["Plain.desktop"] = "[Desktop Entry]\nName=Plain\nExec=plain\n";
  plain.files["usr/share/icons/hicolor/48x48/apps/plain.png"] = "png";
  plain.files[".DirIcon"] = "dir";
  Integrate(Build(plain, "Plain.AppImage"), "Plain");
  auto row = lookupInstalledFull(*db_, "Plain");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->iconPaths.empty());
  EXPECT_EQ(row->binSymlink, "");
  EXPECT_FALSE(fs::exists(p.binDir + "/plain"));

  // No hicolor icon of that name: ".DirIcon" as a 256x256 PNG of the name.
  testing_support::AppImageSpec dir_icon;
  // The dots belong to the icon name. Treating ".Dotted" as a file extension would yield
  // org.example.png instead of the org.example.Dotted.png expected below.
  dir_icon.files["Dotted.desktop"] = "[Desktop Entry]\nName=Dotted\nExec=dotted\nIcon=org.example.Dotted\n";
  dir_icon.files["usr/share/icons/hicolor/48x48/apps/other.png"] = "other";
  dir_icon.files[".DirIcon"] = "PNG-DIRICON";
  Integrate(Build(dir_icon, "Dotted.AppImage"), "Dotted");
  const std::string icon = p.iconDir + "/hicolor/256x256/apps/org.example.Dotted.png";
  EXPECT_THAT(lookupInstalledFull(*db_, "Dotted")->iconPaths, ElementsAre(icon));
  EXPECT_EQ(ReadWhole(icon), "PNG-DIRICON");
}

TEST_F(IntegrateVariantsTest, DesktopEntryLinkedOutOfTheTreeIsIgnored) {
  testing_support::AppImageSpec spec;
  // The link's target is an absolute path that exists on the host, so following it would read a
  // file from outside the unpacked tree. The app must count as having no entry, which is why it
  // gets a command link.
  spec.symlinks["Evil.desktop"] = "/etc/passwd";
  spec.symlinks[".DirIcon"] = "/etc/passwd";
  spec.files["usr/bin/evil"] = "bin";
  Integrate(Build(spec, "Evil.AppImage"), "Evil");
  const ScopePaths p = TestPaths();
  EXPECT_FALSE(fs::exists(p.desktopDir + "/Evil.desktop"));
  auto row = lookupInstalledFull(*db_, "Evil");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->desktopFile, "");
  EXPECT_EQ(row->binSymlink, p.binDir + "/evil");
}

TEST_F(IntegrateVariantsTest, IconNameThatLeavesTheThemeIsRefused) {
  testing_support::AppImageSpec spec;
  // Joined to hicolor/48x48/apps, this name would resolve to hicolor/x.png, outside the size
  // directory. The tree also holds x.png and a ".DirIcon", so neither a match on the last path
  // part nor the fallback may install anything. The install itself still goes through.
  spec.files["App.desktop"] = "[Desktop Entry]\nName=App\nExec=app\nIcon=../../x\n";
  spec.files["usr/share/icons/hicolor/48x48/apps/x.png"] = "x";
  spec.files[".DirIcon"] = "d";
  Integrate(Build(spec, "App.AppImage"), "App");
  auto row = lookupInstalledFull(*db_, "App");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->iconPaths.empty());
  EXPECT_FALSE(fs::exists(TestPaths().iconDir));
}

TEST_F(IntegrateVariantsTest, CommandLinkNeverReplacesAForeignFile) {
  const ScopePaths p = TestPaths();
  testutil::WriteWhole(p.binDir + "/tool", "someone else's tool");
  testing_support::AppImageSpec spec;
  spec.files["usr/bin/tool"] = "bin";
  Integrate(Build(spec, "Tool.AppImage"), "Tool");
  EXPECT_EQ(ReadWhole(p.binDir + "/tool"), "someone else's tool");
  // An empty binSymlink records that the app owns no link, so the row makes no claim on the
  // foreign file.
  EXPECT_EQ(lookupInstalledFull(*db_, "Tool")->binSymlink, "");

  // A link of an earlier install is replaced.
  fs::remove(p.binDir + "/tool");
  // The old target differs from the new one in case, tool.AppImage against Tool.AppImage, and does
  // not exist. Replacement therefore can't depend on the target being equal or present. The
  // foreign file had to go first, as create_symlink throws when the path is taken.
  fs::create_symlink(p.appsDir + "/tool.AppImage", p.binDir + "/tool");
  Integrate(Build(spec, "Tool.AppImage"), "Tool");
  EXPECT_EQ(fs::read_symlink(p.binDir + "/tool"), p.appsDir + "/Tool.AppImage");
}

TEST_F(IntegrateVariantsTest, FilesThatAreNotAppImagesFailWithoutLeftovers) {
  const std::string text = root_ + "/notes.txt";
  testutil::WriteWhole(text, "just text");
  testing_support::AppImageSpec spec;
  spec.files["a"] = "a";
  const std::string elf_only = root_ + "/elf-only";
  // A real ELF program with no AppImage payload, so a check of the ELF header alone would let it
  // through. The text file covers input that is not ELF at all.
  fs::copy_file("/bin/true", elf_only);
  for (const std::string& file : {text, elf_only}) {
    auto done = adapter_->integrate({}, "op", "Bad", Stage(file, "Bad"), "u", "", "");
    ASSERT_FALSE(done) << file;
    EXPECT_THAT(done.error().Text(), HasSubstr("appimage-extract: "));
    EXPECT_TRUE(fs::is_empty(root_ + "/tmp"));
    EXPECT_FALSE(lookupInstalledFull(*db_, "Bad"));
  }
}

TEST_F(IntegrateVariantsTest, EachFailingStepNamesItselfAndLeavesNoTemporaryTree) {
  const ScopePaths p = TestPaths();
  const std::string sample = Build(testing_support::SampleAppImage("Demo"), "Demo.AppImage");
  testing_support::AppImageSpec big = testing_support::SampleAppImage("Demo");
  // The padding value alone is as long as the limit, so the entry around it is certain to exceed
  // it.
  big.files["Demo.desktop"] += "X-Pad=" + std::string(kMaxDesktopEntryBytes, 'x') + "\n";
  const std::string oversized = Build(big, "Big.AppImage");
  const std::string staged = p.appsDir + "/Demo.AppImage.tmp";
  const std::string final_path = p.appsDir + "/Demo.AppImage";
  struct Case {
    const char* step;
    std::string built;  // empty: nothing staged
    // Runs after staging and just before integrate, to put the obstacle in place for this step.
    std::function<void()> arrange;
    std::string error;
  };
  // Cases follow the order of the steps. A plain file in place of the desktop directory stops the
  // entry from being written, and a non-empty directory at the final path stops the rename.
  // Dropping the table stands last because the loop resets directories but not the database.
  const std::vector<Case> cases = {
      {"chmod", "", [] {}, "chmod: "},
      {"read desktop", oversized, [] {}, "read desktop: "},
      {"write desktop", sample, [&] { testutil::WriteWhole(p.desktopDir, "a file"); }, "write desktop: "},
      {"install rename", sample, [&] { testutil::WriteWhole(final_path + "/in-the-way", "x"); },
       "install rename " + staged + " → " + final_path + ": "},
      {"insert row", sample, [&] { ASSERT_TRUE(db_->Exec("DROP TABLE appimages")); }, "insert row: "},
  };
  for (const Case& c : cases) {
    // Removes the obstacles of the previous case, such as the directory standing at final_path,
    // which would otherwise make a later case fail at the wrong step.
    for (const std::string& dir : {p.appsDir, root_ + "/share", p.binDir}) fs::remove_all(dir);
    fs::create_directories(p.appsDir);
    if (!c.built.empty()) Stage(c.built, "Demo");
    c.arrange();
    auto done = adapter_->integrate({}, "op", "Demo", staged, "u", "", "");
    ASSERT_FALSE(done) << c.step;
    // rfind with position 0 matches only at the start, so the text must begin with the failing
    // step's name and not just contain it.
    EXPECT_EQ(done.error().Text().rfind(c.error, 0), 0u) << done.error().Text();
    EXPECT_TRUE(fs::is_empty(root_ + "/tmp")) << c.step;
  }
}

TEST_F(IntegrateVariantsTest, RefusesNamesThatBreakDesktopEntries) {
  testing_support::AppImageSpec spec;
  spec.files["usr/bin/tool"] = "bin";
  const std::string built = Build(spec, "Tool.AppImage");
  // The newline would add a second Exec line to the entry, the leading dash could be taken for an
  // option, and the slash would move the file into a subdirectory. The built file is passed
  // unstaged, since each call has to fail on the name.
  for (const std::string name : {"bad\nExec=/bin/sh", "-rf", "a/b"}) {
    auto done = adapter_->integrate({}, "op", name, built, "u", "", "");
    ASSERT_FALSE(done) << name;
    EXPECT_THAT(done.error().Text(), HasSubstr("invalid app name"));
  }
}

}  // namespace
}  // namespace appimage
