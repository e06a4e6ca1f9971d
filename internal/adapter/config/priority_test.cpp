// Priority files: the system and user rules, the providers, the writer.
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/adapter/config/files.h"
#include "internal/adapter/config/providers.h"
#include "internal/adapter/config/test_fixture.h"

namespace config {
namespace {

using storeapi::DefaultPriority;
using storeapi::EffectivePriority;
using storeapi::Priority;
using storeapi::PriorityRule;
using storeapi::RuleMap;
using ::testing::StartsWith;

using PriorityFilesTest = ConfigFilesTest;

// Builds the expected record. The cast assigns only the Priority part, as LoadEffective does, and
// the two flags are set separately.
EffectivePriority Effective(const Priority& priority, bool system_override, bool has_user_file) {
  EffectivePriority effective;
  static_cast<Priority&>(effective) = priority;
  effective.SystemOverride = system_override;
  effective.HasUserFile = has_user_file;
  return effective;
}

// LoadEffective and the user provider must agree here: with neither file present, SystemOverride
// and HasUserFile are both false.
TEST_F(PriorityFilesTest, WithoutASystemFileTheBuiltInPriorityApplies) {
  Files files = MakeFiles();
  EXPECT_EQ(*files.LoadSystem(), DefaultPriority());
  EXPECT_EQ(*files.LoadEffective(), Effective(DefaultPriority(), false, false));
  EXPECT_EQ(*UserPriorityProvider(files).Load(), Effective(DefaultPriority(), false, false));
}

// An empty file is not a missing one: its absent flag reads as false, so SystemOverride is true.
// HasUserFile is true as well, since it reports that the file exists and not that its rules are
// used.
TEST_F(PriorityFilesTest, AnEmptySystemFileMeansNoRulesAndNoUserOverrides) {
  Write(SystemFile("priority.toml"), "");
  Write(UserFile("priority.toml"), "[default]\norder = [\"nix\"]\n");
  Files files = MakeFiles();

  EXPECT_EQ(*files.LoadSystem(), Priority{});
  EXPECT_EQ(*files.LoadEffective(), Effective(Priority{}, true, true));  // the user's rules are ignored

  // The refusal has to come before any write, which the final read of the user's file confirms.
  auto saved = UserPriorityProvider(files).Save(DefaultPriority());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(), "user priority overrides disabled by system policy");
  EXPECT_TRUE(saved.error().Is(ErrUserOverrideDisabled));
  EXPECT_EQ(Read(UserFile("priority.toml")), "[default]\norder = [\"nix\"]\n");  // untouched
}

// Covers each way two files can meet: a rule only in the system file, one only in the user's, and
// one in both.
TEST_F(PriorityFilesTest, TheUserFileIsMergedRuleByRuleWhileTheSystemAllows) {
  Write(SystemFile("priority.toml"),
        "allow_user_override = true\n"
        "[default]\norder = [\"flatpak\", \"nix\"]\n"
        "[category.gui]\norder = [\"flatpak\"]\n"
        "[category.cli]\norder = [\"nix\"]\n");
  Write(UserFile("priority.toml"),
        "allow_user_override = false\n"  // a user file cannot change the system's flag
        "[category.cli]\norder = [\"brew\"]\n"
        "[app.\"org.gnome.Maps\"]\norder = [\"nix\"]\n");

  // The default order and "gui" come from the system file, the Maps rule from the user's. "cli" is
  // in both, so the user's "brew" replaces "nix" while its neighbour "gui" stays.
  Priority want;
  want.AllowUserOverride = true;
  want.Default = PriorityRule{std::vector<std::string>{"flatpak", "nix"}};
  want.Category = RuleMap{{"gui", PriorityRule{std::vector<std::string>{"flatpak"}}},
                          {"cli", PriorityRule{std::vector<std::string>{"brew"}}}};
  want.App = RuleMap{{"org.gnome.Maps", PriorityRule{std::vector<std::string>{"nix"}}}};
  EXPECT_EQ(*MakeFiles().LoadEffective(), Effective(want, false, true));
}

// The user's file claims the flag for itself, but LoadEffective looks only at the system's flag,
// so the order stays "nix".
TEST_F(PriorityFilesTest, ASystemFileThatForbidsOverridesIgnoresTheUserFile) {
  Write(SystemFile("priority.toml"), "allow_user_override = false\n[default]\norder = [\"nix\"]\n");
  Write(UserFile("priority.toml"), "allow_user_override = true\n[default]\norder = [\"flatpak\"]\n");

  // AllowUserOverride is left at false, which is what the system file says.
  Priority want;
  want.Default = PriorityRule{std::vector<std::string>{"nix"}};
  EXPECT_EQ(*MakeFiles().LoadEffective(), Effective(want, true, true));
}

TEST_F(PriorityFilesTest, UserSaveAndReset) {
  Files files = MakeFiles();
  UserPriorityProvider provider(files);
  EXPECT_TRUE(provider.Reset());  // no file yet: nothing to remove

  Priority mine;
  mine.Default = PriorityRule{std::vector<std::string>{"nix", "flatpak"}};
  ASSERT_TRUE(provider.Save(mine));  // the directories are created on the way
  EXPECT_EQ(*files.LoadUser(), (UserPriority{mine, true}));
  EXPECT_TRUE(provider.Load()->HasUserFile);
  // The saved priority has no app or category rules, so the lookup can only end at the default
  // order.
  EXPECT_EQ(provider.Load()->ResolveOrder("any.app", ""), (std::vector<std::string>{"nix", "flatpak"}));

  ASSERT_TRUE(provider.Reset());
  EXPECT_FALSE(std::filesystem::exists(UserFile("priority.toml")));
  // After the reset the built-in priority applies again and HasUserFile is back to false, as if
  // nothing had been saved.
  EXPECT_EQ(*provider.Load(), Effective(DefaultPriority(), false, false));
}

// Each row puts one kind of mistake into the system file. The message must give the line and, for
// a wrong type, the full dotted name of the key.
TEST_F(PriorityFilesTest, Failures) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"[default]\norder = \"nix\"\n", "line 2: \"default.order\" is a string, want an array of strings"},
      {"allow_user_override = \"yes\"\n", "line 1: \"allow_user_override\" is a string, want a boolean"},
      {"category = 1\n", "line 1: \"category\" is an integer, want a table"},
      {"[app]\n\"org.x\" = [\"nix\"]\n", "line 2: \"app.org.x\" is an array, want a table"},
      {"[category.gui]\norder = [1]\n", "line 2: \"category.gui.order\" holds an integer, want an array of strings"},
      {"[default\n", "line 1, column 9"},
  };
  // Only the start of the message is compared, because the last row fixes just the position and
  // leaves the parser's own wording open. "[default" has eight characters, so the missing bracket
  // is noticed at column 9.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Write(SystemFile("priority.toml"), c.text);
    auto loaded = MakeFiles().LoadSystem();
    ASSERT_FALSE(loaded);
    EXPECT_THAT(loaded.error().Text(), StartsWith("unmarshal " + SystemFile("priority.toml").string() + ": " +
                                                  c.message));
    // Every reader of the system file fails the same way.
    auto effective = SystemPriorityProvider(MakeFiles()).Load();
    // SystemPriorityProvider must hand on the very same text, without adding a prefix of its own.
    ASSERT_FALSE(effective);
    EXPECT_EQ(effective.error().Text(), loaded.error().Text());
  }

  // The broken file from the last row has to go: LoadEffective reads the system file first, so the
  // HOME check below would otherwise see a parse error.
  std::filesystem::remove(SystemFile("priority.toml"));
  auto missing = LoadFile((root_ / "nothing.toml").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotExist));

  // A user file that cannot be removed.
  std::filesystem::create_directories(UserFile("priority.toml") / "inside");
  // The user's path is now a directory with something in it, which stands for a removal that fails
  // for a reason other than absence. Such a failure must be reported, whereas a missing file
  // counts as success.
  auto reset = MakeFiles().ResetUser();
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().Text(), "remove " + UserFile("priority.toml").string() + ": is a directory");

  // Without HOME there is no user path, so loading, saving and resetting must all stop with the
  // same unwrapped error.
  env_.erase("HOME");
  // The lambda is generic because the calls return results of different value types.
  auto text_of = [](const auto& result) { return result ? std::string("(no error)") : result.error().Text(); };
  for (const std::string& failure : {text_of(MakeFiles().LoadEffective()), text_of(MakeFiles().SaveUser(Priority{})),
                                     text_of(MakeFiles().ResetUser()), text_of(UserPriorityProvider(MakeFiles()).Load())}) {
    EXPECT_EQ(failure, "home dir: $HOME is not defined");
  }
}

// Checks that unset and empty stay distinct through a save and a load, at the levels of the order
// and of the maps.
TEST_F(PriorityFilesTest, WrittenPrioritiesReadBackAsWritten) {
  Priority sparse;  // no maps at all, a default rule without order
  Priority edges;
  edges.AllowUserOverride = true;
  // An empty order is set but holds nothing; the "cli" rule on the next line has no order at all.
  // Both must come back as they were.
  edges.Default = PriorityRule{std::vector<std::string>{}};
  edges.Category = RuleMap{{"gui", PriorityRule{std::vector<std::string>{}}}, {"cli", PriorityRule{}}};
  // These names need quoting in TOML: one holds dots, one both kinds of quotes, and one is empty.
  // Unquoted, org.gnome.Maps would read as nested tables.
  edges.App = RuleMap{{"org.gnome.Maps", PriorityRule{std::vector<std::string>{"nix"}}},
                      {"it's \"odd\".app", PriorityRule{std::vector<std::string>{"flatpak", "wine"}}},
                      {"", PriorityRule{std::vector<std::string>{"brew"}}}};
  const std::string path = (system_dir_ / "priority.toml").string();
  // All three go to the same path, each replacing the last. `edges` is saved at the end, so the
  // text check after the loop sees its flag.
  for (const Priority& priority : {DefaultPriority(), sparse, edges}) {
    ASSERT_TRUE(SaveFile(path, priority));
    auto loaded = LoadFile(path);
    ASSERT_TRUE(loaded) << loaded.error().Text();
    EXPECT_EQ(*loaded, priority);
  }
  EXPECT_THAT(Read(path), ::testing::HasSubstr("allow_user_override = true"));
}

// The system provider reports both flags as false throughout, even with a user file on disk and a
// system file that forbids overrides.
TEST_F(PriorityFilesTest, TheSystemProviderUsesTheSystemFileAlone) {
  SystemPriorityProvider provider(MakeFiles());
  EXPECT_TRUE(provider.Reset());  // no file: success
  EXPECT_EQ(*provider.Load(), Effective(DefaultPriority(), false, false));

  // The flag stays false here, so a provider that applied the per-user rule would refuse the save
  // or report SystemOverride.
  Priority closed;
  closed.Default = PriorityRule{std::vector<std::string>{"brew"}};
  ASSERT_TRUE(provider.Save(closed));  // the flag restrains only the per-user daemon
  EXPECT_EQ(*provider.Load(), Effective(closed, false, false));
  Write(UserFile("priority.toml"), "[default]\norder = [\"nix\"]\n");
  // The result is unchanged although a user file with another order now exists.
  EXPECT_EQ(*provider.Load(), Effective(closed, false, false));

  ASSERT_TRUE(provider.Reset());
  EXPECT_EQ(*provider.Load(), Effective(DefaultPriority(), false, false));
}

// Priorities with more and more app rules, so that each file is larger than
// the one before.
std::vector<Priority> GrowingPriorities() {
  // The variants hold 300, 600 and 900 app rules. With unequal lengths, a cut-off file or a mix of
  // two saves would show up as a failed load or as a record equal to none of them.
  std::vector<Priority> variants;
  for (int i = 1; i <= 3; ++i) {
    Priority p = DefaultPriority();
    // App is an optional, so it needs a map before the loop can add entries through `*p.App`.
    p.App = RuleMap{};
    for (int app = 0; app < 300 * i; ++app) {
      (*p.App)["org.example.App" + std::to_string(app)] = PriorityRule{std::vector<std::string>{"nix", "flatpak"}};
    }
    variants.push_back(p);
  }
  return variants;
}

// Runs each writer five times, all at once, while a reader loads over and
// over; the number of loads that failed.
int FailedLoadsWhile(const std::function<bool()>& load, const std::vector<std::function<void()>>& writers) {
  // Both values are shared between threads without a lock, so they must be atomic.
  std::atomic<bool> done{false};
  std::atomic<int> failed_loads{0};
  std::thread reader([&] {
    while (!done) {
      if (!load()) ++failed_loads;
    }
  });
  std::vector<std::thread> threads;
  for (const auto& write : writers) {
    // Capturing `write` by reference works because `writers` belongs to the caller and every
    // thread is joined before the function returns.
    threads.emplace_back([&write] {
      for (int round = 0; round < 5; ++round) write();
    });
  }
  // The writers are joined before `done` is set, so the reader keeps loading during all the
  // writes. Joining the reader first would wait forever, as only `done` ends its loop.
  for (auto& thread : threads) thread.join();
  done = true;
  reader.join();
  return failed_loads;
}

TEST_F(PriorityFilesTest, ReadersNeverMeetAHalfWrittenFile) {
  Files files = MakeFiles();
  const std::vector<Priority> variants = GrowingPriorities();
  // With one file saved beforehand, the reader has a user file to parse from its first load.
  ASSERT_TRUE(files.SaveUser(variants[0]));
  std::vector<std::function<void()>> writers;
  // Each writer keeps its own copy of its variant. Three writers with five rounds make 15
  // competing saves.
  for (const Priority& p : variants) writers.push_back([&files, p] { EXPECT_TRUE(files.SaveUser(p)); });

  EXPECT_EQ(FailedLoadsWhile([&] { return files.LoadEffective().has_value(); }, writers), 0);
  // Which save comes last is not determined, so the final file may be any variant but must equal
  // one of them exactly.
  EXPECT_THAT(variants, ::testing::Contains(files.LoadUser()->priority));
}

// The system daemon's saves and resets race: each replaces or removes the
// whole file in turn, so a reader finds the file absent or whole, and no
// temporary file stays behind.
TEST_F(PriorityFilesTest, SystemSavesAndResetsNeverLeaveATornFile) {
  SystemPriorityProvider provider(MakeFiles());
  const std::vector<Priority> variants = GrowingPriorities();
  ASSERT_TRUE(provider.Save(variants[0]));
  std::vector<std::function<void()>> writers;
  for (const Priority& p : variants) writers.push_back([&provider, p] { EXPECT_TRUE(provider.Save(p)); });
  // Resets join the race as a fourth writer. A load that finds no file still succeeds with the
  // built-in priority, so absence does not count as a failed load.
  writers.push_back([&provider] { EXPECT_TRUE(provider.Reset()); });

  EXPECT_EQ(FailedLoadsWhile([&] { return provider.Load().has_value(); }, writers), 0);
  // After the race the file may be present or gone, so one more save sets a known state for the
  // checks below.
  ASSERT_TRUE(provider.Save(variants[1]));
  // The cast compares the rules alone and leaves out the two flags of EffectivePriority.
  EXPECT_EQ(static_cast<const Priority&>(*provider.Load()), variants[1]);
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(system_dir_)) {
    left.push_back(entry.path().filename().string());
  }
  // Exactly one entry may remain, so a leftover temporary file of any name fails the test.
  EXPECT_THAT(left, ::testing::ElementsAre("priority.toml"));
}

}  // namespace
}  // namespace config
