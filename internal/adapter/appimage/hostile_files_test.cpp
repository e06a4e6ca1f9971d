// AppImages made to cost more than they should: each one fails, or is
// integrated, at a small and bounded cost in memory, disk and time.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "internal/adapter/appimage/adapter_fixture_test_util.h"
#include "internal/adapter/appimage/extract.h"

namespace appimage {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testutil::AdapterFixture;
using testutil::WriteWhole;
namespace fs = std::filesystem;

// The peak resident memory of this process so far.
long PeakKiB() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB. It is a high-water mark that does not fall, so the difference of
  // two readings shows only growth beyond the earlier peak, not what was allocated in between.
  return usage.ru_maxrss;
}
// 96 MiB, well below the 160 MiB of error output and the nearly 4 GiB section table used below, so
// holding either of them whole in memory would exceed it.
constexpr long kMemoryLeewayKiB = 96 * 1024;

std::uint64_t UnpackedBytes(const std::string& dir) {
  std::uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // is_regular_file follows links, so without the second check a linked file would be counted
    // once more for each link to it.
    if (entry.is_regular_file() && !entry.is_symlink()) bytes += entry.file_size();
  }
  return bytes;
}

class HostileFileTest : public AdapterFixture {
 protected:
  void SetUp() override {
    AdapterFixture::SetUp();
    Make();
  }
  // Covers the traces an install can leave: the extraction directory, the staging file, the final
  // AppImage and the database row.
  void ExpectNothingLeftBehind(const std::string& name) {
    EXPECT_TRUE(fs::is_empty(root_ + "/tmp")) << "the extraction directory is removed";
    EXPECT_FALSE(fs::exists(TestPaths().appsDir + "/" + name + ".AppImage.tmp")) << "the staging file is removed";
    EXPECT_FALSE(fs::exists(TestPaths().appsDir + "/" + name + ".AppImage"));
    EXPECT_FALSE(lookupInstalledFull(*db_, name));
  }
};

// 64 bytes: a 64-bit ELF header whose section table, at 2^64 - 0xFFFE0001
// with 0xFFFF entries of 0xFFFF bytes, ends exactly at 2^64, which wraps to 0.
std::string WrappingElfHeader() {
  std::string header(64, '\0');
  // The literal is split because "E" is a hex digit and would be read as part of the \x7f escape.
  // The bytes after "ELF" mark a 64-bit, little-endian file of version 1.
  header.replace(0, 7, "\x7f" "ELF\x02\x01\x01");
  // Writes the lowest byte first, as the byte order declared in the header requires.
  auto put = [&](std::size_t at, std::uint64_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) header[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  // 0xFFFF times 0xFFFF is 0xFFFE0001, and this offset is 2^64 less that. A check that adds offset
  // and size without regard to overflow would get 0 and find the table inside the file.
  put(0x28, 0xFFFFFFFF0001FFFFull, 8);  // e_shoff
  put(0x3A, 0xFFFF, 2);                 // e_shentsize
  put(0x3C, 0xFFFF, 2);                 // e_shnum
  return header;
}

TEST_F(HostileFileTest, ElfTablesThatWrapAroundFailAtOnceWithoutLeftovers) {
  const std::string path = root_ + "/src/Wrap.AppImage";
  WriteWhole(path, WrappingElfHeader());
  // The file is the header alone, so no section table can lie inside it.
  ASSERT_EQ(fs::file_size(path), 64u);
  const long before = PeakKiB();
  auto done = adapter_->Install({}, "op", path);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().Text().rfind("appimage-extract: ", 0), 0u) << done.error().Text();
  EXPECT_THAT(done.error().Text(), HasSubstr("ELF header tables out of range"));
  EXPECT_LT(PeakKiB() - before, kMemoryLeewayKiB);
  ExpectNothingLeftBehind("Wrap");
}

TEST_F(HostileFileTest, OnlyWhatTheIntegrationReadsIsUnpacked) {
  testing_support::AppImageSpec spec = testing_support::SampleAppImage("Demo");
  // 128 MiB of zeros in a place the integration does not read.
  spec.zero_files["usr/bin/zeros"] = 128ull << 20;
  // Where the integration reads the app's icon, far over any icon's size.
  spec.zero_files["usr/share/icons/hicolor/48x48/apps/demo.png"] = 32ull << 20;
  const std::string built = Build(spec, "Demo.AppImage");

  const std::string dest = root_ + "/unpacked";
  // Unpack is called directly because Integrate removes its extraction directory, and what was
  // unpacked could not be looked at afterwards.
  auto unpacked = Unpack({}, "unsquashfs", built, dest);
  ASSERT_TRUE(unpacked) << unpacked.error().Text();
  EXPECT_LE(UnpackedBytes(dest), kMaxUnpackedBytes);
  for (const char* read : {"Demo.desktop", "usr/share/metainfo/org.example.Demo.metainfo.xml",
                           "usr/share/icons/hicolor/scalable/apps/demo.svg", ".DirIcon"}) {
    EXPECT_TRUE(fs::exists(dest + "/" + read)) << read;
  }
  // The two programs are left out because nothing reads them, the 48x48 icon because of its size.
  for (const char* left : {"usr/bin/zeros", "usr/bin/demo", "usr/share/icons/hicolor/48x48/apps/demo.png"}) {
    EXPECT_FALSE(fs::exists(dest + "/" + left)) << left;
  }

  Integrate(built, "Demo");
  const ScopePaths p = TestPaths();
  // The oversized icon is skipped without failing the integration, which goes on with the scalable
  // one.
  EXPECT_THAT(lookupInstalledFull(*db_, "Demo")->iconPaths, ElementsAre(p.iconDir + "/hicolor/scalable/apps/demo.svg"));
  EXPECT_TRUE(fs::is_empty(root_ + "/tmp"));
}

TEST_F(HostileFileTest, TheToolsErrorOutputIsNotHeldWhole) {
  // Lists like the real tool, then fails after 160 MB of error output.
  const std::string tool = root_ + "/noisy-unsquashfs";
  // The listing call, known by -lln, goes to the real tool, so the failure comes only at the
  // extraction. The lines are 1000 bytes long and head stops at 160 MiB in the middle of one; the
  // lone echo ends that line, so that "last words" stands on its own.
  WriteWhole(tool,
             "#!/bin/sh\n"
             "case \" $* \" in *\" -lln \"*) exec unsquashfs \"$@\";; esac\n"
             "yes \"$(printf '%0999d' 0)\" | head -c 167772160 >&2\n"
             "echo >&2; echo 'last words' >&2\n"
             "exit 1\n");
  fs::permissions(tool, fs::perms::owner_all);
  Make({"", 2, "error"}, storeapi::kScopeUser, Options{.unsquashfs = tool});
  // The image is built and staged before the first memory reading, so that this work is not
  // counted.
  const std::string staged = Stage(Build(testing_support::SampleAppImage("Demo"), "Demo.AppImage"), "Demo");
  const long before = PeakKiB();
  auto done = adapter_->integrate({}, "op", "Demo", staged, "u", "", "");
  ASSERT_FALSE(done);
  // The message ends with the last line of the error output and stays short, so the end of the
  // output is kept, not its beginning.
  EXPECT_THAT(done.error().Text(), EndsWith(": last words"));
  EXPECT_LT(done.error().Text().size(), 4096u);
  EXPECT_LT(PeakKiB() - before, kMemoryLeewayKiB);
  EXPECT_TRUE(fs::is_empty(root_ + "/tmp"));
}

TEST_F(HostileFileTest, AProgramNamedLikeTheAppStreamIconIsNoIcon) {
  // The sample's metainfo names the stock icon "demo", as is its program usr/bin/demo.
  Integrate(Build(testing_support::SampleAppImage("Demo"), "Demo.AppImage"), "Demo");
  const ScopePaths p = TestPaths();
  auto row = lookupInstalledFull(*db_, "Demo");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->asIcon, "");
  EXPECT_THAT(row->iconPaths, ElementsAre(p.iconDir + "/hicolor/48x48/apps/demo.png",
                                          p.iconDir + "/hicolor/scalable/apps/demo.svg"));
  // The path a copy of the program would have had: its name has no extension to add.
  EXPECT_FALSE(fs::exists(p.iconDir + "/hicolor/256x256/apps/demo"));

  // A file with an image's name but not its content is passed over too.
  testing_support::AppImageSpec spec = testing_support::SampleAppImage("Other");
  std::string& metainfo = spec.files["usr/share/metainfo/org.example.Other.metainfo.xml"];
  // 13 is the length of ">other</icon>", so the old name and its closing tag are replaced
  // together.
  metainfo.replace(metainfo.find(">other</icon>"), 13, ">tool.png</icon>");
  spec.files["usr/bin/tool.png"] = "#!/bin/sh\n";
  // The real image has the same name in another directory, so finding the script first must not
  // end the search.
  spec.files["usr/share/zz/tool.png"] = testing_support::PngBytes("tool");
  Integrate(Build(spec, "Other.AppImage"), "Other");
  auto other = lookupInstalledFull(*db_, "Other");
  ASSERT_TRUE(other);
  const std::string kept = p.iconDir + "/hicolor/256x256/apps/tool.png";
  EXPECT_EQ(other->asIcon, "file://" + kept);
  // Both files are named tool.png, so only the content shows which of them was copied.
  EXPECT_EQ(testutil::ReadWhole(kept), testing_support::PngBytes("tool"));
}

}  // namespace
}  // namespace appimage
