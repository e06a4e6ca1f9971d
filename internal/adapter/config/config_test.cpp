// Daemon settings and AppImage settings: layering, the writer, paths, failures.
#include <sys/stat.h>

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

using storeapi::AppImageSettings;
using storeapi::DaemonSettings;
using storeapi::DefaultDaemonSettings;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using DaemonSettingsTest = ConfigFilesTest;

// A missing file is no failure: both scopes load without an error and give exactly the built-in
// record.
TEST_F(DaemonSettingsTest, NoFilesGiveTheBuiltInDefaults) {
  for (const char* scope : {"user", "system"}) {
    Loaded<DaemonSettings> loaded = MakeFiles().LoadDaemonSettings(scope);
    EXPECT_FALSE(loaded.error) << scope;
    EXPECT_EQ(loaded.value, DefaultDaemonSettings()) << scope;
  }
}

// One row of the layering table. The expect function edits a copy of the defaults, so a row names
// only what differs from them; an empty function means that the result must equal the defaults.
struct LayerCase {
  const char* name;
  const char* system_file;  // nullptr: no file
  const char* user_file;
  std::function<void(DaemonSettings&)> expect;  // applied to the defaults
};

// Loads in the "user" scope, where the built-in values, the system file and the user file are laid
// over each other in that order. A key missing from a higher layer must leave the lower value
// alone, even within the same table.
TEST_F(DaemonSettingsTest, LayersSystemAndUserFilesKeyByKey) {
  const LayerCase cases[] = {
      {"a system false overrides a built-in true", "[poller]\nnotify = false\n", "[poller]\ninterval = \"2h\"\n",
       [](DaemonSettings& s) {
         s.Poller.Notify = false;
         s.Poller.Interval = "2h";
       }},
      {"a user true overrides a system false", "[poller]\nnotify = false\n", "[poller]\nnotify = true\n",
       [](DaemonSettings&) {}},
      {"a user false overrides a system true", "[os]\nauto = true\n", "[os]\nauto = false\ncheck = false\n",
       [](DaemonSettings& s) { s.OS.Check = false; }},
      {"empty texts leave the lower value", "[poller]\ninterval = \"1h\"\n[updates]\ncron = \"0 3 * * *\"\n",
       "[poller]\ninterval = \"\"\n[updates]\ncron = \"\"\nauto = true\n",
       [](DaemonSettings& s) {
         s.Poller.Interval = "1h";
         s.Updates.Cron = "0 3 * * *";
         s.Updates.Auto = true;
       }},
      {"an empty list replaces the lower list", "[sources]\ndisabled = [\"nix\", \"brew\"]\n",
       "[sources]\ndisabled = []\n", [](DaemonSettings&) {}},
      {"a list replaces the lower list whole",
       "[backend.nix]\naccept-license = [\"a\", \"b\"]\n[sources]\ndisabled = [\"nix\"]\n",
       "[backend.nix]\naccept-license = [\"c\"]\n",
       [](DaemonSettings& s) {
         s.Backend.Nix.AcceptLicense = {"c"};
         s.Sources.Disabled = {"nix"};
       }},
      {"policy switches in both sub-tables",
       "[backend.nix]\nallow-unfree = true\nallow-broken = true\n[backend.brew]\nno-analytics = false\n",
       "[backend]\nnix = { allow-insecure = true, show-developer-packages = true, allow-broken = false }\n",
       [](DaemonSettings& s) {
         s.Backend.Nix.AllowUnfree = true;
         s.Backend.Nix.AllowInsecure = true;
         s.Backend.Nix.ShowDeveloperPackages = true;
         s.Backend.Brew.NoAnalytics = false;
       }},
      {"unknown keys and tables are ignored", "colour = \"blue\"\n[poller]\nspeed = 3\n[extra]\nx = [1]\n",
       nullptr, [](DaemonSettings&) {}},
      {"only a user file", nullptr, "[updates]\nauto = true\n", [](DaemonSettings& s) { s.Updates.Auto = true; }},
  };
  for (const LayerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one temporary tree, so both places are emptied first. Otherwise a row with a
    // nullptr file would read the file of an earlier row.
    std::filesystem::remove_all(root_ / "etc");
    std::filesystem::remove_all(home_);
    if (c.system_file) Write(SystemFile("store.toml"), c.system_file);
    if (c.user_file) Write(UserFile("store.toml"), c.user_file);

    Loaded<DaemonSettings> loaded = MakeFiles().LoadDaemonSettings("user");
    DaemonSettings want = DefaultDaemonSettings();
    c.expect(want);
    // The streamed text is evaluated only when the expectation fails, so the error is dereferenced
    // only when there is one.
    EXPECT_FALSE(loaded.error) << loaded.error->Text();
    EXPECT_EQ(loaded.value, want);
  }
}

TEST_F(DaemonSettingsTest, TheSystemDaemonReadsOnlyTheSystemFile) {
  Write(SystemFile("store.toml"), "[updates]\nauto = true\n");
  // This switches off notify, which is on by default, so reading the user file by mistake would
  // show up in the comparison below.
  Write(UserFile("store.toml"), "[poller]\nnotify = false\n");
  env_.erase("HOME");  // the system daemon needs no home directory

  Loaded<DaemonSettings> loaded = MakeFiles().LoadDaemonSettings("system");
  DaemonSettings want = DefaultDaemonSettings();
  want.Updates.Auto = true;
  EXPECT_FALSE(loaded.error);
  EXPECT_EQ(loaded.value, want);
}

TEST_F(DaemonSettingsTest, ABrokenUserFileFailsAndKeepsOnlyWhatWasBuiltBeforeIt) {
  Write(SystemFile("store.toml"), "[poller]\ninterval = \"6h\"\n");
  Write(UserFile("store.toml"), "[updates]\nauto = true\n[poller\n");

  Loaded<DaemonSettings> loaded = MakeFiles().LoadDaemonSettings("user");
  ASSERT_TRUE(loaded.error);
  // Only the start is compared: path and line are fixed by this test, while the rest of the text
  // is left open.
  EXPECT_THAT(loaded.error->Text(), StartsWith("parse " + UserFile("store.toml").string() + ": line 3"));
  // The value is the system layer: nothing of the broken file is applied. The
  // start-up routines discard it and run on the built-in defaults.
  DaemonSettings want = DefaultDaemonSettings();
  want.Poller.Interval = "6h";
  EXPECT_EQ(loaded.value, want);
}

// These files are valid TOML with a value of the wrong type. The message must give the line, the
// full dotted key, the type found and the type wanted.
TEST_F(DaemonSettingsTest, AKeyOfTheWrongTypeFailsTheWholeFile) {
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {"[poller]\ninterval = \"1h\"\nnotify = \"yes\"\n", "line 3: \"poller.notify\" is a string, want a boolean"},
      {"poller = 5\n", "line 1: \"poller\" is an integer, want a table"},
      {"[poller]\ninterval = 24\n", "line 2: \"poller.interval\" is an integer, want a string"},
      {"[backend]\nnix = true\n", "line 2: \"backend.nix\" is a boolean, want a table"},
      {"[sources]\ndisabled = \"nix\"\n", "line 2: \"sources.disabled\" is a string, want an array of strings"},
      {"[backend.nix]\naccept-license = [\"a\", 2]\n",
       "line 2: \"backend.nix.accept-license\" holds an integer, want an array of strings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Write(SystemFile("store.toml"), c.text);
    Loaded<DaemonSettings> loaded = MakeFiles().LoadDaemonSettings("system");
    ASSERT_TRUE(loaded.error);
    EXPECT_EQ(loaded.error->Text(), "parse " + SystemFile("store.toml").string() + ": " + c.message);
    // In the first case "interval" is correct and stands before the faulty "notify". Getting the
    // plain defaults back shows that no key is applied until the whole file has been checked.
    EXPECT_EQ(loaded.value, DefaultDaemonSettings());
  }
}

TEST_F(DaemonSettingsTest, AFileThatCannotBeReadFailsWithRead) {
  // A directory in the file's place makes reading fail for every user. Removed read permission
  // would not do so for root.
  std::filesystem::create_directories(SystemFile("store.toml"));
  Loaded<DaemonSettings> loaded = MakeFiles().LoadDaemonSettings("system");
  ASSERT_TRUE(loaded.error);
  EXPECT_EQ(loaded.error->Text(), "read " + SystemFile("store.toml").string() + ": is a directory");
}

TEST_F(DaemonSettingsTest, UserPathsFollowTheEnvironment) {
  EXPECT_EQ(*MakeFiles().UserDaemonSettingsPath(), home_.string() + "/.config/quillmoor/store/store.toml");

  // The doubled slash and the "." step have to vanish from the resulting paths.
  env_["HOME"] = "/home//ann/./";
  EXPECT_EQ(*MakeFiles().DaemonSettingsPath("user"), "/home/ann/.config/quillmoor/store/store.toml");
  EXPECT_EQ(*MakeFiles().UserAppImagePath(), "/home/ann/.config/quillmoor/store/appimage.toml");
  EXPECT_EQ(*MakeFiles().UserConfigPath(), "/home/ann/.config/quillmoor/store/priority.toml");

  // An empty XDG_CONFIG_HOME counts as not set, so the path falls back to .config under the home
  // directory.
  env_["XDG_CONFIG_HOME"] = "";
  EXPECT_EQ(*MakeFiles().UserDaemonSettingsPath(), "/home/ann/.config/quillmoor/store/store.toml");
  // A set value replaces the whole "$HOME/.config" part, and its trailing slash does not lead to a
  // double one.
  env_["XDG_CONFIG_HOME"] = "/xdg/conf/";
  EXPECT_EQ(*MakeFiles().UserDaemonSettingsPath(), "/xdg/conf/quillmoor/store/store.toml");

  // Any scope but "user" is the system file.
  EXPECT_EQ(*MakeFiles().DaemonSettingsPath("system"), SystemFile("store.toml").string());
  // The scope is compared with case, so "User" is not "user" and gets the system path.
  EXPECT_EQ(*MakeFiles().DaemonSettingsPath("User"), SystemFile("store.toml").string());
}

// The user paths cannot be formed without HOME, and loading and saving in the user scope must hand
// on that same error text unchanged.
TEST_F(DaemonSettingsTest, WithoutAHomeDirectoryEveryUserPathFails) {
  env_.erase("HOME");
  Files files = MakeFiles();
  for (auto path : {files.UserDaemonSettingsPath(), files.UserAppImagePath(), files.UserConfigPath()}) {
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().Text(), "home dir: $HOME is not defined");
  }
  Write(SystemFile("store.toml"), "[updates]\nauto = true\n");
  Loaded<DaemonSettings> loaded = files.LoadDaemonSettings("user");
  ASSERT_TRUE(loaded.error);
  EXPECT_EQ(loaded.error->Text(), "home dir: $HOME is not defined");
  EXPECT_TRUE(loaded.value.Updates.Auto);  // the system layer was built before the failure

  auto saved = files.SaveDaemonSettings("user", DefaultDaemonSettings());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(), "home dir: $HOME is not defined");
}

// Sets every field to something other than its default, so a field that the writer or the reader
// forgets shows up as a difference. The values are given by position and must follow the order of
// the members.
DaemonSettings EveryFieldChanged() {
  DaemonSettings s;
  s.Poller = {"90m", false};
  s.Updates = {true, "TZ=Europe/Berlin 30 4 * * 1-5"};
  s.OS = {false, true};
  // The licence texts hold a quotation mark, a letter outside ASCII and a line break, so the round
  // trip also covers escaping in the writer.
  s.Backend.Nix = {true, true, true, {"vscode", "unrar \"free\"", "é\n"}, true};
  s.Backend.Brew = {false, false, false};
  s.Sources.Disabled = {"brew", "appimage"};
  return s;
}

TEST_F(DaemonSettingsTest, SavedSettingsReadBackToTheSameRecord) {
  Files files = MakeFiles();
  // The defaults are saved over the fully changed record. Since empty texts and lists are not
  // written, this passes only if a save replaces the old file and does not merge into it;
  // otherwise the old cron text would survive.
  for (const DaemonSettings& settings : {EveryFieldChanged(), DefaultDaemonSettings()}) {
    ASSERT_TRUE(files.SaveDaemonSettings("user", settings));
    Loaded<DaemonSettings> loaded = files.LoadDaemonSettings("user");
    EXPECT_FALSE(loaded.error) << loaded.error->Text();
    EXPECT_EQ(loaded.value, settings);
  }

  // All false and empty: every false is written and wins, the empty interval
  // is left out and so the built-in one shows through.
  ASSERT_TRUE(files.SaveDaemonSettings("user", DaemonSettings{}));
  DaemonSettings want;
  want.Poller.Interval = "24h";
  EXPECT_EQ(files.LoadDaemonSettings("user").value, want);
}

// Booleans have to be written even when false, because a missing key would let a lower layer's
// true show through. Empty texts and lists are left out, so a lower layer's value stays in force
// for them.
TEST_F(DaemonSettingsTest, TheWriterWritesEveryBooleanAndOnlyNonEmptyTextsAndLists) {
  DaemonSettings settings = DefaultDaemonSettings();
  settings.Poller.Notify = false;
  settings.OS.Check = false;
  settings.OS.Auto = true;
  settings.Poller.Interval = "";
  ASSERT_TRUE(MakeFiles().SaveDaemonSettings("system", settings));

  std::string text = Read(SystemFile("store.toml"));
  // These checks look for the text anywhere in the file, not in a given table. "auto = false"
  // comes from the updates and "auto = true" from the os settings; the load further down confirms
  // that they landed in the right tables.
  for (const char* line : {"notify = false", "auto = false", "check = false", "auto = true", "allow-unfree = false",
                           "allow-broken = false", "allow-insecure = false", "show-developer-packages = false",
                           "no-auto-update = true", "no-analytics = true", "no-install-cleanup = true"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  for (const char* absent : {"interval", "cron", "accept-license", "disabled"}) {
    EXPECT_THAT(text, Not(HasSubstr(absent)));
  }

  // Read over the built-in values, the written falses win and the "os" table counts.
  Loaded<DaemonSettings> loaded = MakeFiles().LoadDaemonSettings("system");
  EXPECT_FALSE(loaded.value.Poller.Notify);
  EXPECT_FALSE(loaded.value.OS.Check);
  EXPECT_TRUE(loaded.value.OS.Auto);
  EXPECT_EQ(loaded.value.Poller.Interval, "24h");  // an unwritten text leaves the built-in value
}

// What is loaded is the merged record, and saving writes all its booleans. The system's notify =
// false thus becomes the user's own value, and a later change to the system file no longer reaches
// this user.
TEST_F(DaemonSettingsTest, ASaveFreezesSystemValuesIntoTheUserFile) {
  Write(SystemFile("store.toml"), "[poller]\nnotify = false\n");
  Files files = MakeFiles();
  ASSERT_TRUE(files.SaveDaemonSettings("user", files.LoadDaemonSettings("user").value));

  Write(SystemFile("store.toml"), "[poller]\nnotify = true\n");
  EXPECT_FALSE(files.LoadDaemonSettings("user").value.Poller.Notify);
}

TEST_F(DaemonSettingsTest, SaveCreatesTheDirectoriesWithMode0755) {
  // The mask removes bits from the mode asked for when a directory is created: 022 leaves 0755
  // whole, while 077 would turn it into 0700. It belongs to the whole process, so it is put back
  // before the first ASSERT, which could leave the test early.
  mode_t old_mask = ::umask(022);
  auto saved = DaemonSettingsStore(MakeFiles()).Save("user", EveryFieldChanged());
  ::umask(old_mask);
  ASSERT_TRUE(saved) << saved.error().Text();

  // Each level that the save had to create is checked, not just the last one.
  for (const auto& dir : {home_ / ".config", home_ / ".config" / "quillmoor", UserDir()}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    // st_mode also holds the file type, so only the permission bits are compared.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << dir;
  }
  struct stat st {};
  ASSERT_EQ(::stat(UserFile("store.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The directory must hold the settings file and nothing else, so a temporary file left behind by
  // the writer would fail here.
  EXPECT_THAT(std::vector<std::string>({"store.toml"}),
              ::testing::ContainerEq([&] {
                std::vector<std::string> names;
                for (const auto& entry : std::filesystem::directory_iterator(UserDir()))
                  names.push_back(entry.path().filename().string());
                return names;
              }()));
}

TEST_F(DaemonSettingsTest, SaveFailures) {
  // A regular file where the directory should be.
  Write(root_ / "etc" / "quillmoor", "not a directory");
  auto saved = MakeFiles().SaveDaemonSettings("system", DefaultDaemonSettings());
  ASSERT_FALSE(saved);
  // The error names the directory that was to be created, although the obstacle is the regular
  // file standing in its path.
  EXPECT_EQ(saved.error().Text(), "mkdir " + system_dir_.string() + ": not a directory");

  // Text that cannot stand in a TOML file is refused before anything is written.
  DaemonSettings bad = DefaultDaemonSettings();
  // The byte 0xff occurs nowhere in valid UTF-8, and TOML text has to be UTF-8.
  bad.Updates.Cron = "\xff";
  saved = MakeFiles().SaveDaemonSettings("user", bad);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Text(), "marshal daemon settings: invalid UTF-8 in updates.cron");
  // The file must not even exist, which shows that the record is turned into text before the file
  // is created.
  EXPECT_FALSE(std::filesystem::exists(UserFile("store.toml")));
}

TEST_F(DaemonSettingsTest, ConcurrentSavesNeverMixTheirContent) {
  Files files = MakeFiles();
  std::vector<DaemonSettings> variants;
  for (int i = 0; i < 4; ++i) {
    DaemonSettings s = EveryFieldChanged();
    s.Poller.Interval = std::to_string(i + 1) + "h";
    // The lists hold 200, 400, 600 and 800 entries, so the files differ greatly in length. A short
    // text written over part of a long one would leave a tail that breaks the file or matches no
    // variant.
    s.Backend.Nix.AcceptLicense.assign(200 * (i + 1), "licence-" + std::to_string(i));
    variants.push_back(s);
  }
  std::vector<std::thread> writers;
  for (const DaemonSettings& s : variants) {
    // All threads share one Files object by reference, which is part of the test, while each has
    // its own copy of the settings. They are joined below, before the shared object goes out of
    // scope.
    writers.emplace_back([&files, s] {
      for (int round = 0; round < 10; ++round) EXPECT_TRUE(files.SaveDaemonSettings("user", s));
    });
  }
  for (auto& writer : writers) writer.join();

  Loaded<DaemonSettings> loaded = files.LoadDaemonSettings("user");
  ASSERT_FALSE(loaded.error) << loaded.error->Text();
  // Which save comes last is left open, so any variant will do, as long as it is complete.
  EXPECT_THAT(variants, ::testing::Contains(loaded.value));
}

using AppImageSettingsTest = ConfigFilesTest;

// The expected values stand in the order storage directory, versions kept, conflict mode. A
// rejected value falls back to the layer below and not straight to the built-in one: a user count
// of 0 over a system count of 4 gives 4, not 2.
TEST_F(AppImageSettingsTest, LayersOverTheBuiltInValues) {
  struct Case {
    const char* name;
    const char* system_file;
    const char* user_file;
    AppImageSettings want;
  } cases[] = {
      {"no files", nullptr, nullptr, {"", 2, "error"}},
      {"user over system", "storage_dir = \"/opt/apps\"\nversions_kept = 5\n", "versions_kept = 3\n",
       {"/opt/apps", 3, "error"}},
      {"a count below 1 and empty texts count as absent", "versions_kept = 4\nconflict = \"replace\"\n",
       "versions_kept = 0\nconflict = \"\"\nstorage_dir = \"\"\n", {"", 4, "replace"}},
      {"a negative count counts as absent", nullptr, "versions_kept = -1\n", {"", 2, "error"}},
      {"the conflict mode is passed on unchecked", nullptr, "conflict = \"ask me\"\n", {"", 2, "ask me"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ / "etc");
    std::filesystem::remove_all(home_);
    if (c.system_file) Write(SystemFile("appimage.toml"), c.system_file);
    if (c.user_file) Write(UserFile("appimage.toml"), c.user_file);
    Loaded<AppImageSettings> loaded = MakeFiles().LoadAppImageSettings("user");
    EXPECT_FALSE(loaded.error);
    EXPECT_EQ(loaded.value, c.want);
  }
}

TEST_F(AppImageSettingsTest, AFailureKeepsTheValuesReadSoFar) {
  Write(SystemFile("appimage.toml"), "versions_kept = 7\n");
  // The storage directory is valid, but 1.5 is no integer. All three keys are read before any is
  // applied, so "/data" must not appear in the result, while the 7 from the system layer stays.
  Write(UserFile("appimage.toml"), "storage_dir = \"/data\"\nversions_kept = 1.5\n");

  Loaded<AppImageSettings> loaded = MakeFiles().LoadAppImageSettings("user");
  ASSERT_TRUE(loaded.error);
  EXPECT_EQ(loaded.error->Text(), "parse " + UserFile("appimage.toml").string() +
                                      ": line 2: \"versions_kept\" is a float, want an integer");
  EXPECT_EQ(loaded.value, (AppImageSettings{"", 7, "error"}));

  // The system daemon never looks at the user file.
  Loaded<AppImageSettings> system = MakeFiles().LoadAppImageSettings("system");
  EXPECT_FALSE(system.error);
  EXPECT_EQ(system.value, (AppImageSettings{"", 7, "error"}));
}

}  // namespace
}  // namespace config
