// The image listing and the choice of what to unpack from it, on listings
// written out in the tool's format.
#include "internal/adapter/appimage/image_listing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/appimage/unpack_plan.h"

namespace appimage {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// One line as `unsquashfs -lln` prints it.
std::string Line(const std::string& mode, std::uint64_t size, const std::string& path,
                 const std::string& target = "") {
  // The padding before the size imitates the tool's column, so the parser has to cope with runs of
  // spaces. An empty path prints the bare root with no slash after it, the form the top directory
  // takes.
  return mode + " 0/0 " + std::string(12, ' ') + std::to_string(size) + " 2026-12-17 13:29 squashfs-root" +
         (path.empty() ? "" : "/" + path) + (target.empty() ? "" : " -> " + target);
}
std::string Dir(const std::string& path) { return Line("drwxr-xr-x", 30, path); }
std::string File(const std::string& path, std::uint64_t size) { return Line("-rw-r--r--", size, path); }
std::string Link(const std::string& path, const std::string& target) {
  // A link's listed size is the length of its target. The parser checks that it is a number but
  // does not store it.
  return Line("lrwxrwxrwx", target.size(), path, target);
}

ImageListing Listing(const std::vector<std::string>& lines) {
  ImageListing listing;
  // EXPECT rather than ASSERT, since the function returns a value; a refused line is reported with
  // its text and the rest are still added.
  for (const std::string& line : lines) EXPECT_TRUE(listing.AddLine(line)) << line;
  return listing;
}

TEST(ImageListingTest, ReadsEntriesAndResolvesLinksLikeTheTree) {
  // The entries hold one link for each way Resolve can fail, a file larger than 32 bits can count,
  // and a character device whose "1,   3" stands where other lines have a size.
  const ImageListing listing = Listing({
      Dir(""), Link(".DirIcon", "usr/icon.png"), Dir("usr"), File("usr/icon.png", 1234),
      File("usr/big.bin", 5000000000ull), Link("usr/meta", "../share/meta"), Dir("share"), Dir("share/meta"),
      File("share/meta/a.xml", 7), Link("usr/abs", "/etc/passwd"), Link("usr/up", "../../x"),
      Link("usr/loop", "loop"), Link("usr/gone", "nothing"), Link("usr/through-file", "icon.png/x"),
      "crw-r--r-- 0/0 1,   3 2026-12-17 13:29 squashfs-root/usr/null",
  });
  EXPECT_EQ(listing.Find("usr/big.bin")->size, 5000000000ull);
  EXPECT_EQ(listing.Find("usr/null")->type, ImageListing::Type::kOther);
  EXPECT_EQ(listing.Find("")->type, ImageListing::Type::kDirectory);
  EXPECT_EQ(listing.Find("usr/missing"), nullptr);
  // Order is by byte value, so the dot of ".DirIcon" comes before the letters.
  EXPECT_THAT(listing.Children(""), ElementsAre(".DirIcon", "share", "usr"));
  EXPECT_THAT(listing.Children("share"), ElementsAre("share/meta"));

  std::vector<std::string> links;
  EXPECT_EQ(listing.Resolve(".DirIcon", links), "usr/icon.png");
  EXPECT_EQ(listing.Resolve("usr/meta/a.xml", links), "share/meta/a.xml");
  // Both calls append to the same vector, so the links of the first are still there after the
  // second.
  EXPECT_THAT(links, ElementsAre(".DirIcon", "usr/meta"));
  // In turn: an absolute target, a target with more ".." than there are directories above it, a
  // link to itself, a missing target, a path that goes on below a regular file, and a path that
  // starts above the top.
  for (const char* leaves : {"usr/abs", "usr/up", "usr/loop", "usr/gone", "usr/through-file", "../usr"}) {
    EXPECT_EQ(listing.Resolve(leaves, links), std::nullopt) << leaves;
  }
}

TEST(ImageListingTest, RefusesLinesThatCannotBeTrusted) {
  struct Case {
    const char* label;
    std::string line;
  };
  // Each line breaks one rule, so a case that starts to pass points at the check that was lost.
  // The twenty-digit size consists of digits alone and therefore gets as far as the overflow test.
  const std::vector<Case> cases = {
      // What a name with a line break leaves of its own line.
      {"fragment", "-rw-r--r-- 0"},
      {"seen before", File("usr/icon.png", 1)},
      {"parent element", File("usr/../etc/passwd", 1)},
      {"empty element", File("usr//x", 1)},
      {"two arrows", Line("lrwxrwxrwx", 1, "a -> b", "c")},
      {"link without target", Line("lrwxrwxrwx", 1, "a") + " -> "},
      {"other root", "-rw-r--r-- 0/0 1 2026-12-17 13:29 elsewhere/x"},
      {"size not a number", "-rw-r--r-- 0/0 1x 2026-12-17 13:29 squashfs-root/x"},
      {"size too large", "-rw-r--r-- 0/0 99999999999999999999 2026-12-17 13:29 squashfs-root/x"},
      {"tool message", "FATAL ERROR: failed to read file system tables"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    // A fresh listing for each case keeps one case from affecting the next. It already holds
    // usr/icon.png, which is what makes the "seen before" line a repeat.
    ImageListing listing = Listing({Dir(""), Dir("usr"), File("usr/icon.png", 1)});
    EXPECT_FALSE(listing.AddLine(c.line)) << c.label;
  }
}

// An image laid out like a real AppImage, with links on most paths the
// integration reads.
std::vector<std::string> AppLines() {
  // Besides what should be chosen, the list holds near misses: a 40 MB image beside the program,
  // an .xpm and a differently named icon in the theme folder, metainfo of another name, and a size
  // folder that is itself a link.
  return {
      Dir(""),
      Link("Demo.desktop", "usr/share/applications/demo.desktop"),
      Link(".DirIcon", "demo.png"),
      File("demo.png", 100),
      File("notes.txt", 5),
      Dir("usr"),
      Dir("usr/bin"),
      File("usr/bin/demo", 900),
      File("usr/bin/demo.png", 40000000),
      Dir("usr/share"),
      Dir("usr/share/applications"),
      File("usr/share/applications/demo.desktop", 200),
      File("usr/share/applications/readme", 10),
      Link("usr/share/metainfo", "../../meta"),
      Dir("meta"),
      File("meta/org.example.Demo.metainfo.xml", 300),
      File("meta/other.xml", 300),
      Dir("usr/share/icons"),
      Dir("usr/share/icons/hicolor"),
      Dir("usr/share/icons/hicolor/48x48"),
      Link("usr/share/icons/hicolor/48x48/apps", "../256x256/apps"),
      Dir("usr/share/icons/hicolor/256x256"),
      Dir("usr/share/icons/hicolor/256x256/apps"),
      File("usr/share/icons/hicolor/256x256/apps/demo.PNG", 2000),
      File("usr/share/icons/hicolor/256x256/apps/demo.xpm", 2000),
      File("usr/share/icons/hicolor/256x256/apps/demo-other.png", 2000),
      Link("usr/share/icons/hicolor/link-size", "256x256"),
      Dir("usr/lib"),
      File("usr/lib/org.example.Demo.svg", 500),
      File("usr/lib/org.example.Demo", 500),
  };
}

// 32 MiB in total and 16 MiB for one file. The sample stays far below every limit except for
// usr/bin/demo.png, whose 40000000 bytes exceed the file limit of 16777216.
constexpr UnpackBudget kRoomy{.bytes = 32 << 20, .file_bytes = 16 << 20, .entries = 1000, .path_bytes = 1 << 20};

TEST(UnpackPlanTest, ChoosesWhatTheIntegrationReadsWithTheLinksToIt) {
  const ImageListing listing = Listing(AppLines());
  UnpackPlan plan(listing, kRoomy);
  plan.AddMetadata();
  // TakeNew hands out what was chosen since the last call, so the icons below are checked without
  // the metadata, and a further call gives nothing. A link is expected along with the file it
  // leads to, as the unpacked tree needs both.
  EXPECT_THAT(plan.TakeNew(),
              ElementsAre("Demo.desktop", "usr/share/applications/demo.desktop", "usr/share/metainfo",
                          "meta/org.example.Demo.metainfo.xml"));

  plan.AddIcons("demo", {"org.example.Demo", "org.example.Demo.png", "org.example.Demo.svg", "demo"});
  // The 256x256 icon once, though two size folders lead to it; a size folder
  // that is a link is passed over, as the tree's walk does; the program and
  // the extensionless file never count as icons.
  EXPECT_THAT(plan.TakeNew(),
              UnorderedElementsAre("usr/share/icons/hicolor/48x48/apps", "usr/share/icons/hicolor/256x256/apps/demo.PNG",
                                   "demo.png", ".DirIcon", "usr/lib/org.example.Demo.svg"));
  EXPECT_THAT(plan.TakeNew(), IsEmpty());
}

TEST(UnpackPlanTest, LeavesOutWhatOverrunsTheBudget) {
  const ImageListing listing = Listing(AppLines());
  // The 40 MB "demo.png" under usr/bin is over the file limit; of the rest,
  // what comes after the byte budget runs out is left out.
  UnpackPlan plan(listing, UnpackBudget{.bytes = 2550, .file_bytes = 16 << 20, .entries = 1000, .path_bytes = 1 << 20});
  plan.AddMetadata();
  plan.AddIcons("demo", {"demo.png"});
  // The desktop entry (200), the metainfo (300) and the theme icon (2000) come to 2500 of the 2550
  // bytes. The top-level demo.png with its 100 would make 2600 and is left out.
  EXPECT_THAT(plan.TakeNew(), ElementsAre("Demo.desktop", "usr/share/applications/demo.desktop",
                                          "usr/share/metainfo", "meta/org.example.Demo.metainfo.xml",
                                          "usr/share/icons/hicolor/256x256/apps/demo.PNG",
                                          "usr/share/icons/hicolor/48x48/apps"));

  // The desktop entry and the link to it use two of the three entries. The metainfo needs two
  // more, its directory link and the file, so neither is taken; a link without its file would be
  // of no use.
  UnpackPlan few(listing, UnpackBudget{.bytes = 32 << 20, .file_bytes = 16 << 20, .entries = 3, .path_bytes = 1 << 20});
  few.AddMetadata();
  EXPECT_THAT(few.TakeNew(), ElementsAre("Demo.desktop", "usr/share/applications/demo.desktop"));
}

}  // namespace
}  // namespace appimage
