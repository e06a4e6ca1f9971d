/*
 * Tests the metadata readers together with the icon planning, desktop file lookup and capped reads
 * that work on the same unpacked tree. The update patterns are checked from a table of texts, and
 * image recognition from a table of names and first bytes. The other tests build a small tree of
 * files and links in a temporary directory, open it as a Tree and compare what is found. Many of
 * them hinge on name order, on links that stay inside or lead outside the tree, or on files whose
 * content does not fit their name.
 */
#include "internal/adapter/appimage/embedded.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "internal/adapter/appimage/desktop_entry.h"
#include "internal/adapter/appimage/icons.h"
#include "testing/appimage_builder.h"

namespace appimage {
namespace {

namespace fs = std::filesystem;

// One text and the update information expected from it; an empty `found` means that no form
// matches. The label becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
struct UpdateInfoCase {
  const char* label;
  const char* section;
  const char* found;
};

class UpdateInfoTest : public ::testing::TestWithParam<UpdateInfoCase> {};

TEST_P(UpdateInfoTest, MatchesTheKnownForms) { EXPECT_EQ(matchUpdateInfo(GetParam().section), GetParam().found); }

// GithubTooFewFields has three bars where the pattern needs four, and the plain pattern does not
// rescue it because "owner" follows "zsync|" instead of a web address. In GithubPreferredOverPlain
// the plain form stands first in the text, so the result shows the order of the patterns and not
// of the matches.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateInfoTest,
    ::testing::Values(
        UpdateInfoCase{"GithubZsync", "gh-releases-zsync|owner|app|latest|App-*x86_64.AppImage.zsync",
                       "gh-releases-zsync|owner|app|latest|App-*x86_64.AppImage.zsync"},
        UpdateInfoCase{"GithubPatternWithoutZsync", "gh-releases-zsync|owner|app|latest|App-*.AppImage", ""},
        UpdateInfoCase{"GithubTooFewFields", "gh-releases-zsync|owner|app|App.zsync", ""},
        UpdateInfoCase{"PlainHttps", "zsync|https://example.org/App.AppImage.zsync",
                       "zsync|https://example.org/App.AppImage.zsync"},
        UpdateInfoCase{"PlainFtp", "zsync|ftp://example.org/App.AppImage.zsync", ""},
        UpdateInfoCase{"GithubPreferredOverPlain",
                       "zsync|https://e.org/a.zsync gh-releases-zsync|o|a|latest|a.zsync",
                       "gh-releases-zsync|o|a|latest|a.zsync"},
        UpdateInfoCase{"LinesJoined", "junk\nzsync|http://e.org/a.zsync\n", "zsync|http://e.org/a.zsync"},
        UpdateInfoCase{"OtherScheme", "bintray-zsync|a|b|c|d.zsync", ""},
        UpdateInfoCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.label); });

// A tree on disk shaped like an unpacked AppImage.
class TreeTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name into the string it is given, so the pattern must be modifiable.
  // The tree is the "root" folder one level down, which leaves room beside it for files that count
  // as outside.
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "appimage-tree-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ + "/root");
  }
  // remove_all deletes a link itself and not its target, so links to /etc or back to the temporary
  // directory do no harm here.
  void TearDown() override { fs::remove_all(dir_); }

  // Missing parent folders are made, and an existing file is overwritten, which lets a test change
  // the metainfo halfway. A path starting with "../" lands beside the tree.
  void Write(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(Root() + "/" + path).parent_path());
    std::ofstream(Root() + "/" + path) << content;
  }
  // The target is stored as given, so a relative one counts from the link's own folder and not
  // from the tree's top. Creating a link where something already exists throws.
  void Link(const std::string& path, const std::string& target) {
    fs::create_directories(fs::path(Root() + "/" + path).parent_path());
    fs::create_symlink(target, Root() + "/" + path);
  }
  std::string Root() const { return dir_ + "/root"; }

  std::string dir_;
};

// The arguments go in unescaped, so callers pass markup such as "&amp;" or a whole icon element.
// The id is fixed, which means that a file named org.example.App.png can match as an icon in any
// test using this.
std::string Metainfo(const std::string& summary, const std::string& description, const std::string& icon) {
  return "<component><id>org.example.App</id><name>App</name><summary>" + summary + "</summary>" +
         (description.empty() ? "" : "<description>" + description + "</description>") + icon + "</component>";
}

TEST_F(TreeTest, PrefersMetainfoOverAppdataAndSkipsDirectories) {
  Write("usr/share/metainfo/a.appdata.xml", Metainfo("A", "", ""));
  Write("usr/share/metainfo/b.metainfo.xml", Metainfo("B", "", ""));
  // This directory has the preferred ending and sorts before b.metainfo.xml, so only the check of
  // the entry's kind keeps it from being chosen.
  fs::create_directories(Root() + "/usr/share/metainfo/a.metainfo.xml");
  const Tree tree(Root());
  EXPECT_EQ(findMetainfoFile(tree, tree.root() + "/usr/share/metainfo"), tree.root() + "/usr/share/metainfo/b.metainfo.xml");
  auto extracted = extractEmbeddedAppStream(tree);
  ASSERT_TRUE(extracted);
  EXPECT_EQ(extracted->Summary, "B");
}

// Size folders are walked in name order, so the first name wins, not the
// largest icon: 256x256 before 48x48, but 128x128 before 256x256.
TEST_F(TreeTest, JoinsSummaryAndDescriptionAndFindsTheNamedIconInNameOrder) {
  // Only usr/share/appdata exists here, so this also covers the step to the second metainfo
  // directory. The stock name has no extension; the files match through the id with ".png" or
  // ".svg" added.
  Write("usr/share/appdata/x.appdata.xml",
        Metainfo("Edit &amp; draw", "<p>Paragraph one.</p>", "<icon type=\"stock\">org.example.App</icon>"));
  Write("usr/share/icons/hicolor/48x48/apps/org.example.App.png", testing_support::PngBytes("48"));
  Write("usr/share/icons/hicolor/256x256/apps/org.example.App.png", testing_support::PngBytes("256"));
  Write("usr/share/icons/hicolor/scalable/apps/org.example.App.svg", "<svg/>");
  const Tree tree(Root());
  auto extracted = extractEmbeddedAppStream(tree);
  ASSERT_TRUE(extracted);
  EXPECT_EQ(extracted->Summary, "Edit & draw");
  EXPECT_EQ(extracted->Description, "Edit & draw\n\nParagraph one.");
  EXPECT_EQ(extracted->IconAbsPath, tree.root() + "/usr/share/icons/hicolor/256x256/apps/org.example.App.png");
  EXPECT_TRUE(extracted->AppStream);

  // "128x128" sorts before "256x256", so the answer changes. The Tree made earlier is used again,
  // so it has to see files added after its creation.
  Write("usr/share/icons/hicolor/128x128/apps/org.example.App.png", testing_support::PngBytes("128"));
  EXPECT_EQ(extractEmbeddedAppStream(tree)->IconAbsPath,
            tree.root() + "/usr/share/icons/hicolor/128x128/apps/org.example.App.png");
}

TEST_F(TreeTest, AnIconAddressEndingInASlashNamesItsLastElement) {
  Write("usr/share/metainfo/x.metainfo.xml",
        Metainfo("S", "", "<icon type=\"remote\">https://example.org/icons/app-icon.png/</icon>"));
  // The tree has no hicolor folder, so the search passes over it and goes on to the pixmaps.
  Write("usr/share/pixmaps/app-icon.png", std::string("\x89PNG\r\n\x1a\n", 8) + "image");
  const Tree tree(Root());
  auto extracted = extractEmbeddedAppStream(tree);
  ASSERT_TRUE(extracted);
  EXPECT_EQ(extracted->IconAbsPath, tree.root() + "/usr/share/pixmaps/app-icon.png");
}

TEST_F(TreeTest, EqualSummaryAndDescriptionAreGivenOnce) {
  Write("usr/share/metainfo/x.metainfo.xml", Metainfo("Same", "<p>Same</p>", ""));
  auto extracted = extractEmbeddedAppStream(Tree(Root()));
  ASSERT_TRUE(extracted);
  // Joining equal texts would give "Same", a blank line and "Same" again. No file bears the
  // component's id, so the icon path stays empty without spoiling the rest.
  EXPECT_EQ(extracted->Description, "Same");
  EXPECT_EQ(extracted->IconAbsPath, "");
}

TEST_F(TreeTest, ACatalogueShapedDocumentGivesItsFirstComponent) {
  Write("usr/share/metainfo/x.metainfo.xml",
        "<components version=\"0.14\">" + Metainfo("First", "", "") + Metainfo("Second", "", "") + "</components>");
  auto extracted = extractEmbeddedAppStream(Tree(Root()));
  ASSERT_TRUE(extracted);
  EXPECT_EQ(extracted->Summary, "First");
}

TEST_F(TreeTest, DirectoriesLinkedInsideTheTreeAreListed) {
  Write("opt/meta/x.metainfo.xml", Metainfo("Linked", "", "<icon type=\"stock\">demo</icon>"));
  Link("usr/share/metainfo", "../../opt/meta");
  Write("opt/apps/demo.png", "png");
  fs::create_directories(Root() + "/usr/share/icons/hicolor/48x48");
  // Five steps up lead from the 48x48 folder to the tree's top. The plan must still report 48x48,
  // the size of the theme folder, although the file lies in opt/apps.
  Link("usr/share/icons/hicolor/48x48/apps", "../../../../../opt/apps");
  Write("opt/entries/Demo.desktop", "[Desktop Entry]\n");
  Link("usr/share/applications", "../../opt/entries");
  const Tree tree(Root());
  auto extracted = extractEmbeddedAppStream(tree);
  ASSERT_TRUE(extracted);
  EXPECT_EQ(extracted->Summary, "Linked");
  const std::vector<copyPlan> plans = planIcons(tree, "demo");
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].destSize, "48x48");
  EXPECT_EQ(findDesktopFile(tree), tree.root() + "/usr/share/applications/Demo.desktop");

  // The icon search walks from the tree's top instead of through a linked theme.
  Write("w/usr/share/metainfo/x.metainfo.xml", Metainfo("W", "", "<icon type=\"stock\">demo.png</icon>"));
  Write("w/icons/demo.png", testing_support::PngBytes("icon"));
  // The link leads to w/icons. resolveEmbeddedIcon refuses to start at a linked hicolor folder and
  // there are no pixmaps, so the walk from the top finds the file under its real path.
  Link("w/usr/share/icons/hicolor", "../../../icons");
  const Tree walked(Root() + "/w");
  EXPECT_EQ(extractEmbeddedAppStream(walked)->IconAbsPath, walked.root() + "/icons/demo.png");

  // A linked directory is listed only while it stays inside the tree.
  fs::remove(Root() + "/usr/share/metainfo");
  // The target is the parent of the tree, where the next line puts a well-formed metainfo file;
  // only its place can be the reason for finding nothing.
  Link("usr/share/metainfo", dir_);
  Write("../x.metainfo.xml", Metainfo("Outside", "", ""));
  EXPECT_FALSE(extractEmbeddedAppStream(Tree(Root())));
}

// The links point to files that normally exist on the host, by absolute and by climbing relative
// paths, so a reader that followed them would find something. The 64x64 icon is the one regular
// file among them and must be the only one planned.
TEST_F(TreeTest, NothingOutsideTheTreeIsReadOrChosen) {
  Link("usr/share/metainfo/x.metainfo.xml", "/etc/passwd");
  Link("Evil.desktop", "/etc/passwd");
  Link("usr/share/icons/hicolor/48x48/apps/demo.png", "/etc/passwd");
  Link(".DirIcon", "../../../../etc/passwd");
  Write("usr/share/icons/hicolor/64x64/apps/demo.png", "64");
  Link("usr/share/icons/hicolor/32x32", "/etc");
  const Tree tree(Root());
  EXPECT_FALSE(extractEmbeddedAppStream(tree));
  EXPECT_EQ(findDesktopFile(tree), "");
  const std::vector<copyPlan> plans = planIcons(tree, "demo");
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(plans[0].destSize, "64x64");
  // A name with path parts must not lead the search out of the theme folders.
  EXPECT_TRUE(planIcons(tree, "../../x").empty());
  auto read = tree.ReadFile(tree.root() + "/Evil.desktop", 1 << 20);
  ASSERT_FALSE(read);
  // Checking the text makes sure that the read failed because of where the link leads and not
  // because of the size limit.
  EXPECT_NE(read.error().Text().find("outside the unpacked tree"), std::string::npos);
}

TEST(ImageFileTest, KnowsImagesByExtensionAndFirstBytes) {
  const std::string png = testing_support::PngBytes("x");
  struct Case {
    const char* name;
    std::string head;
    bool image;
  };
  // Name and content must both fit: PNG bytes under "a", "a.txt" or the bare ".png" are refused,
  // as is a script named a.png. An SVG may open with a byte order mark, blanks, an XML declaration
  // or a comment, but not with a script line. The "\x7f" literal is split from "ELF" because the E
  // would otherwise be read as another hex digit.
  const std::vector<Case> cases = {
      {"a.png", png, true},
      {"a.PNG", png, true},
      {"a.svg", "<?xml version=\"1.0\"?><svg/>", true},
      {"a.svg", "\xEF\xBB\xBF\n  <svg xmlns=\"http://www.w3.org/2000/svg\"/>", true},
      {"a.svg", "<!-- drawn by hand --><svg/>", true},
      {"a.svgz", "\x1f\x8b\x08\x00", true},
      {"a.xpm", "/* XPM */\nstatic char *a[] = {", true},
      {"a", png, false},
      {"a.png", "\x7f" "ELF\x02\x01\x01", false},
      {"a.png", "#!/bin/sh\n", false},
      {"a.svg", "#!/bin/sh\n<svg/>", false},
      {"a.svgz", "<svg/>", false},
      {"a.txt", png, false},
      {".png", png, false},
  };
  for (const Case& c : cases) EXPECT_EQ(looksLikeImage(c.name, c.head), c.image) << c.name << " " << c.head;
}

TEST_F(TreeTest, TheAppStreamIconIsAnImageNeverAProgramNamedLikeIt) {
  Write("usr/share/metainfo/x.metainfo.xml", Metainfo("A", "", "<icon type=\"stock\">demo</icon>"));
  // The file name equals the icon's stock name, so the walk from the top meets it and only the
  // look at its content turns it down.
  Write("usr/bin/demo", "\x7f" "ELF");
  EXPECT_EQ(extractEmbeddedAppStream(Tree(Root()))->IconAbsPath, "");

  Write("usr/share/metainfo/x.metainfo.xml", Metainfo("A", "", "<icon type=\"stock\">demo.png</icon>"));
  // A script under the right name in the theme must not end the search; the real image in the
  // pixmaps is taken instead.
  Write("usr/share/icons/hicolor/48x48/apps/demo.png", "#!/bin/sh\n");
  Write("usr/share/pixmaps/demo.png", testing_support::PngBytes("pixmap"));
  const Tree tree(Root());
  EXPECT_EQ(extractEmbeddedAppStream(tree)->IconAbsPath, tree.root() + "/usr/share/pixmaps/demo.png");
}

TEST_F(TreeTest, LinksInsideTheTreeAreFollowedAndReadsAreCapped) {
  Write("usr/share/icons/hicolor/256x256/apps/demo.png", "PNG");
  Link(".DirIcon", "usr/share/icons/hicolor/256x256/apps/demo.png");
  Write("big.desktop", std::string(100, 'x'));
  const Tree tree(Root());
  EXPECT_EQ(tree.ReadFile(tree.root() + "/.DirIcon", 10).value(), "PNG");
  // The file has 100 bytes: ReadFile with a limit of 99 fails instead of cutting it short, and a
  // limit of exactly 100 passes. ReadHead does cut, and gives a shorter file whole.
  EXPECT_FALSE(tree.ReadFile(tree.root() + "/big.desktop", 99));
  EXPECT_TRUE(tree.ReadFile(tree.root() + "/big.desktop", 100));
  EXPECT_EQ(tree.ReadHead(tree.root() + "/big.desktop", 7).value(), "xxxxxxx");
  EXPECT_EQ(tree.ReadHead(tree.root() + "/.DirIcon", 10).value(), "PNG");
}

TEST_F(TreeTest, IconPlansFollowTheHicolorThemeElseTheFallbacks) {
  Write("usr/share/icons/hicolor/scalable/apps/demo.SVG", "svg");
  Write("usr/share/icons/hicolor/128x128/apps/demo.png", "128");
  Write("usr/share/icons/hicolor/128x128/apps/demo.xpm", "xpm");
  Write("usr/share/icons/hicolor/128x128/apps/demo-other.png", "other");
  Link("usr/share/icons/hicolor/128x128/apps/demo.svgz", "demo.png");
  const Tree tree(Root());
  // Of the files in 128x128 only demo.png is planned: demo-other.png has another name and demo.xpm
  // is left out. The extension keeps its case, hence "scalable.SVG".
  const std::vector<copyPlan> plans = planIcons(tree, "demo");
  // demo.svgz is the same file as demo.png in the same size: copied once.
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].destSize + plans[0].ext, "128x128.png");
  EXPECT_EQ(plans[1].destSize + plans[1].ext, "scalable.SVG");

  // This tree has no theme, so .DirIcon serves as the icon. It has neither a size folder nor an
  // extension, and the plan gives it 256x256 and ".png".
  Write("other/.DirIcon", "dir");
  const Tree fallback(Root() + "/other");
  const std::vector<copyPlan> dir_icon = planIcons(fallback, "x");
  ASSERT_EQ(dir_icon.size(), 1u);
  EXPECT_EQ(dir_icon[0].destSize + dir_icon[0].ext, "256x256.png");
  // An icon at the top named after the application now replaces .DirIcon; the single plan shows
  // that the two are not combined.
  Write("other/x.svg", "svg");
  const std::vector<copyPlan> svg = planIcons(Tree(Root() + "/other"), "x");
  ASSERT_EQ(svg.size(), 1u);
  EXPECT_EQ(svg[0].destSize + svg[0].ext, "scalable.svg");
}

}  // namespace
}  // namespace appimage
