// The undo log on real files: what a failed integration puts back and what a
// kept one leaves.
#include "internal/adapter/appimage/undo_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace appimage {
namespace {

namespace fs = std::filesystem;
using ::testing::UnorderedElementsAre;

class UndoLogTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "undo-log-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << content;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
    return names;
  }

  std::string dir_;
};

// The steps of a rollback over an app with a desktop entry and an icon: the
// current file parked, the archive moved into place, an older archive of the
// same text made room for and the parked file moved into the archive; the
// entry rewritten and the icon replaced by one of another name.
void RollbackSteps(UndoLog& undo, const UndoLogTest& t) {
  for (const auto& [name, content] : {std::pair{"app", "current"}, {"archive", "older"}, {"entry", "old entry"},
                                      {"icon", "old icon"}}) {
    t.Write(name, content);
  }
  auto parked = undo.SetAside(t.Path("app"), UndoLog::Aside::kDrop);
  ASSERT_TRUE(parked && !parked->empty());
  ASSERT_TRUE(undo.Move(t.Path("archive"), t.Path("app")));
  ASSERT_TRUE(undo.SetAside(t.Path("archive"), UndoLog::Aside::kUnlessUnused));
  ASSERT_TRUE(undo.Move(*parked, t.Path("archive")));
  ASSERT_TRUE(undo.SetAside(t.Path("entry"), UndoLog::Aside::kUnlessUnused));
  t.Write("entry", "new entry");
  undo.Wrote(t.Path("entry"));
  ASSERT_TRUE(undo.SetAside(t.Path("icon"), UndoLog::Aside::kDrop));
  t.Write("new-icon", "new icon");
  undo.Wrote(t.Path("new-icon"));
}

TEST_F(UndoLogTest, AFailurePutsEverythingBack) {
  {
    UndoLog undo;
    RollbackSteps(undo, *this);
    EXPECT_EQ(Read("app"), "older");
    EXPECT_EQ(Read("archive"), "current");
  }
  EXPECT_EQ(Read("app"), "current");
  EXPECT_EQ(Read("archive"), "older");
  EXPECT_EQ(Read("entry"), "old entry");
  EXPECT_EQ(Read("icon"), "old icon");
  EXPECT_THAT(Entries(), UnorderedElementsAre("app", "archive", "entry", "icon"));
}

TEST_F(UndoLogTest, KeepingDropsWhatWasSetAsideUnlessItsPathStayedEmpty) {
  Write("unused", "someone's icon");
  {
    UndoLog undo;
    RollbackSteps(undo, *this);
    ASSERT_TRUE(undo.SetAside(Path("unused"), UndoLog::Aside::kUnlessUnused));
    undo.Keep();
  }
  EXPECT_EQ(Read("app"), "older");
  EXPECT_EQ(Read("archive"), "current");
  EXPECT_EQ(Read("entry"), "new entry");
  EXPECT_EQ(Read("unused"), "someone's icon") << "nothing took its path, so it returns";
  EXPECT_THAT(Entries(), UnorderedElementsAre("app", "archive", "entry", "new-icon", "unused"));
}

TEST_F(UndoLogTest, SetAsideNamesAreHiddenFreeAndNeverStagingNames) {
  Write("Demo.AppImage", "one");
  Write(".Demo.AppImage.kept-1", "left by a crash");
  UndoLog undo;
  auto kept = undo.SetAside(Path("Demo.AppImage"), UndoLog::Aside::kDrop);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, Path(".Demo.AppImage.kept-2"));
  EXPECT_EQ(Read(".Demo.AppImage.kept-1"), "left by a crash");
  // A name moved on from is not handed out again within one log.
  ASSERT_TRUE(undo.Move(*kept, Path("moved")));
  Write("Demo.AppImage", "two");
  auto again = undo.SetAside(Path("Demo.AppImage"), UndoLog::Aside::kDrop);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Path(".Demo.AppImage.kept-3"));

  // Nothing, or a directory, is not set aside.
  EXPECT_EQ(undo.SetAside(Path("absent"), UndoLog::Aside::kDrop).value(), "");
  fs::create_directories(Path("dir"));
  EXPECT_EQ(undo.SetAside(Path("dir"), UndoLog::Aside::kDrop).value(), "");
  // A name far longer than the file system takes is cut to a name it takes.
  const std::string long_name(250, 'n');
  Write(long_name, "long");
  auto long_kept = undo.SetAside(Path(long_name), UndoLog::Aside::kDrop);
  ASSERT_TRUE(long_kept) << long_kept.error().Text();
  EXPECT_EQ(Read(fs::path(*long_kept).filename()), "long");
}

}  // namespace
}  // namespace appimage
