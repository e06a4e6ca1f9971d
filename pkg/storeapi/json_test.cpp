/*
 * Pins the JSON text that Marshal and QuoteJSON produce for the storeapi records, and what
 * Unmarshal and UnmarshalInto accept, keep, replace or reject. The writing tests mostly compare
 * whole strings, so member order, left-out empty members and number format all count. The reading
 * tests cover round trips, decoding over a value that already holds data, null, repeated names,
 * exact error texts and speed on large objects. FullPackage and kFullPackageMembers form a pair, a
 * value and its expected text, which the tests of types derived from Package reuse.
 */
#include "pkg/storeapi/json.h"

#include <absl/time/civil_time.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <map>
#include <optional>

namespace storeapi {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Fixes the zone to UTC so that expected texts don't depend on the machine's time zone.
// CivilSecond normalises fields that are out of range instead of failing: month 13 would quietly
// become January of the next year.
absl::Time UTC(int y, int mo, int d, int h, int mi, int s) {
  return absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::UTCTimeZone());
}

// The value whose written form is kFullPackageMembers. Change the two together, or the golden
// comparisons for Package and SearchResult fail.
Package FullPackage() {
  Package p;
  p.ID = "org.gnome.Maps";
  p.Name = "Maps";
  p.Summary = "Find places";
  p.Description = "Long text";
  p.Version = "45.1";
  p.Backend = "flatpak";
  p.AppID = "org.gnome.Maps";
  p.IconURL = "https://x/64.png";
  // The integer keys sort as 64, 128 in the map, but the expected text has "128" before "64"
  // because the writer orders them as text and '1' comes before '6'.
  p.IconURLs = {{64, "https://x/64.png"}, {128, "https://x/128.png"}};
  p.Homepage = "https://maps";
  p.License = "GPL-2.0+";
  p.Size = 100;
  p.InstalledSize = 200;
  p.AddonCount = 3;
  p.CompatibleAddonCount = 2;
  p.RecentDownloads = 5000;
  p.AppStream = storeapi::AppStream{};
  p.AppStream->Developer = "GNOME";
  p.DesktopIDs = {"org.gnome.Maps.desktop"};
  return p;
}

// Holds the members without the enclosing braces, so that a test can append the members of a
// derived record after a comma and wrap the whole with Object.
constexpr std::string_view kFullPackageMembers =
    R"("id":"org.gnome.Maps","name":"Maps","summary":"Find places","description":"Long text","version":"45.1",)"
    R"("backend":"flatpak","app_id":"org.gnome.Maps","icon_url":"https://x/64.png",)"
    R"("icon_urls":{"128":"https://x/128.png","64":"https://x/64.png"},"homepage":"https://maps",)"
    R"("license":"GPL-2.0+","size":100,"installed_size":200,"addon_count":3,"compatible_addon_count":2,)"
    R"("recent_downloads":5000,"appstream":{"developer":"GNOME"},"desktop_ids":["org.gnome.Maps.desktop"])";

std::string Object(std::string_view members) { return "{" + std::string(members) + "}"; }

// --- Writing: golden texts ------------------------------------------------------------

TEST(MarshalTest, PackageOmitsEmptyMembersAndSortsSizesAsText) {
  // The id, name and backend are written even when empty; the other members of a default Package
  // vanish from the text.
  EXPECT_EQ(Marshal(Package{}), R"({"id":"","name":"","backend":""})");
  EXPECT_EQ(Marshal(FullPackage()), Object(kFullPackageMembers));
}

// For an optional record it is presence that decides, not content: an AppStream that is set but
// has nothing in it still gives "appstream":{}, so a reader can tell it from one that is absent.
TEST(MarshalTest, PresentButEmptyAppStreamIsWritten) {
  Package p;
  p.AppStream = storeapi::AppStream{};
  EXPECT_EQ(Marshal(p), R"({"id":"","name":"","backend":"","appstream":{}})");
}

// The Package members are written flat at the start of the same object, not nested under a name of
// their own, and the members of SearchResult follow them.
TEST(MarshalTest, SearchResultEmbedsPackageAndAlwaysCarriesInstalled) {
  SearchResult r;
  EXPECT_EQ(Marshal(r), R"({"id":"","name":"","backend":"","installed":false})");

  // Assigns the Package part alone; the members that SearchResult adds keep their values.
  static_cast<Package&>(r) = FullPackage();
  // The second source shows the omissions inside a list element: its empty version, source and
  // scope and its false installed flag are left out, whereas the result's own installed flag is
  // written even when false.
  r.Sources = {SearchSource{"flatpak", "org.gnome.Maps", "45.1", "flathub", true, "user"},
               SearchSource{"nix", "gnome-maps", "", "", false, ""}};
  r.Source = "flathub";
  r.Installed = true;
  EXPECT_EQ(Marshal(r),
            Object(std::string(kFullPackageMembers) +
                   R"(,"sources":[{"backend":"flatpak","ref":"org.gnome.Maps","version":"45.1",)"
                   R"("source":"flathub","installed":true,"scope":"user"},{"backend":"nix","ref":"gnome-maps"}],)"
                   R"("source":"flathub","installed":true)"));
}

// A default InstalledAt is written as year 1, the zero time of Go, rather than being left out. The
// empty scope and the false auto_updates are written too; of the members InstalledPackage adds
// here, container_id is the one that disappears when empty.
TEST(MarshalTest, InstalledPackageWritesZeroTimeAndOmitsOnlyContainer) {
  InstalledPackage p;
  EXPECT_EQ(
      Marshal(p),
      R"({"id":"","name":"","backend":"","installed_at":"0001-01-01T00:00:00Z","auto_updates":false,"scope":""})");
  p.ID = "hello";
  // The half second checks that a fraction is written without trailing zeros: ".5Z", not ".500Z".
  p.InstalledAt = UTC(2024, 5, 1, 10, 0, 0) + absl::Milliseconds(500);
  p.AutoUpdates = true;
  p.Scope = "system";
  p.ContainerID = "box";
  EXPECT_EQ(Marshal(p), R"({"id":"hello","name":"","backend":"","installed_at":"2024-05-01T10:00:00.5Z",)"
                        R"("auto_updates":true,"scope":"system","container_id":"box"})");
}

// One comparison of written text; the label is printed on a mismatch to tell which record failed.
struct GoldenCase {
  const char* label;
  std::string got;
  std::string want;
};

// Each record's members in order, empty and filled.
std::vector<GoldenCase> RecordGoldens() {
  // Gives a value to each member named in the "AppStream full" text. The second screenshot and the
  // second release leave their trailing fields empty, which shows that omission also works inside
  // list elements.
  AppStream as;
  as.Developer = "D";
  as.ProjectGroup = "GNOME";
  as.Categories = {"Maps"};
  as.Keywords = {"map"};
  as.Screenshots = {Screenshot{"u", "t", "c"}, Screenshot{"u2", "", ""}};
  as.Releases = {Release{"1.0", "2024-01-01", "n"}, Release{"0.9", "", ""}};
  as.ContentRating = "oars-1.1";
  as.ContentRatingAge = 12;
  as.Translations = {"de"};
  as.OriginRemote = "flathub";
  as.Paragraphs = {"p1", "p2"};
  as.DonationURL = "d";
  as.HelpURL = "h";
  as.BugtrackerURL = "b";
  as.VCSBrowserURL = "v";
  as.ContributeURL = "c";
  as.TranslateURL = "t";
  as.Verified = true;
  as.VerifiedBy = "flathub";

  // These records are filled by position, so the values must follow the order in which the struct
  // declares its fields. Two neighbouring fields of the same type that trade places would still
  // compile and show up only as a golden mismatch.
  AddonSummary addon{"org.x.Addon", "Addon", "s", "d", "1", true, "i", {{32, "a"}, {256, "b"}}, 7, "h", "MIT"};
  // The last flag is false and leaves no trace in the expected text, while the true one before it
  // appears as "booted":true.
  OSDeployment booted{"ghcr.io/q/os:stable", "42", "sha256:1", "2024-01-01", true, false};
  OSStatus status;
  status.Booted = booted;
  // An image alone is enough for a deployment: it is written as {"image":"img"}. Staged is not set
  // on this status, so the expected text has no member for it.
  status.Rollback = OSDeployment{"img", "", "", "", false, false};
  status.UpdateAvailable = true;
  status.AvailableVersion = "43";

  // The "empty" rows show which members are written regardless of value, and the "full" rows fix
  // the order. The same kind of value may be treated differently by record: a size of 0 is written
  // for AppImageVersion but left out of Package. For PriorityRule an absent order gives null and
  // an empty one gives [], a difference that the reading side keeps.
  return {
      {"Screenshot empty", Marshal(Screenshot{}), R"({"url":""})"},
      {"Release empty", Marshal(Release{}), R"({"version":""})"},
      {"AppStream empty", Marshal(AppStream{}), "{}"},
      {"AppStream full", Marshal(as),
       R"({"developer":"D","project_group":"GNOME","categories":["Maps"],"keywords":["map"],)"
       R"("screenshots":[{"url":"u","thumbnail":"t","caption":"c"},{"url":"u2"}],)"
       R"("releases":[{"version":"1.0","date":"2024-01-01","notes":"n"},{"version":"0.9"}],)"
       R"("content_rating":"oars-1.1","content_rating_age":12,"translations":["de"],"origin_remote":"flathub",)"
       R"("paragraphs":["p1","p2"],"donation_url":"d","help_url":"h","bugtracker_url":"b","vcs_browser_url":"v",)"
       R"("contribute_url":"c","translate_url":"t","verified":true,"verified_by":"flathub"})"},
      {"SearchSource empty", Marshal(SearchSource{}), R"({"backend":"","ref":""})"},
      {"UpdateInfo empty", Marshal(UpdateInfo{}),
       R"({"package_id":"","name":"","backend":"","scope":"","current_version":"","new_version":""})"},
      {"UpdateInfo full", Marshal(UpdateInfo{"p", "n", "nix", "user", "1", "2", 1024}),
       R"({"package_id":"p","name":"n","backend":"nix","scope":"user","current_version":"1","new_version":"2",)"
       R"("download_size":1024})"},
      {"Operation empty", Marshal(Operation{}),
       R"({"id":"","type":"","package_id":"","backend":"","scope":"","state":"","progress":0})"},
      {"Operation full", Marshal(Operation{"id1", "install", "p", "flatpak", "user", "failed", 0.25, "s", "boom"}),
       R"({"id":"id1","type":"install","package_id":"p","backend":"flatpak","scope":"user","state":"failed",)"
       R"("progress":0.25,"status":"s","error":"boom"})"},
      {"Repository empty", Marshal(Repository{}),
       R"({"id":"","name":"","url":"","backend":"","scope":"","enabled":false})"},
      {"BackendInfo empty", Marshal(BackendInfo{}), R"({"backend":"","available":false,"scope":""})"},
      {"BackendInfo full", Marshal(BackendInfo{"brew", true, "4.2", "system", true}),
       R"({"backend":"brew","available":true,"version":"4.2","scope":"system","disabled":true})"},
      {"AddonSummary empty", Marshal(AddonSummary{}), R"({"id":"","name":"","installed":false})"},
      {"AddonSummary full", Marshal(addon),
       R"({"id":"org.x.Addon","name":"Addon","summary":"s","description":"d","version":"1","installed":true,)"
       R"("icon_url":"i","icon_urls":{"256":"b","32":"a"},"size":7,"homepage":"h","license":"MIT"})"},
      {"CategoryCount empty", Marshal(CategoryCount{}), R"({"name":"","count":0})"},
      {"CategoryCount full", Marshal(CategoryCount{"gui", 2, {"a", "b"}}),
       R"({"name":"gui","count":2,"apps":["a","b"]})"},
      {"AppImageVersion", Marshal(AppImageVersion{"n", "1.2", "/p", 0, UTC(2024, 2, 3, 4, 5, 6)}),
       R"({"name":"n","version":"1.2","path":"/p","size":0,"archived_at":"2024-02-03T04:05:06Z"})"},
      {"OSDeployment empty", Marshal(OSDeployment{}), R"({"image":""})"},
      {"OSDeployment full", Marshal(booted),
       R"({"image":"ghcr.io/q/os:stable","version":"42","digest":"sha256:1","timestamp":"2024-01-01","booted":true})"},
      {"OSStatus empty", Marshal(OSStatus{}), "{}"},
      {"OSStatus full", Marshal(status),
       R"({"booted":{"image":"ghcr.io/q/os:stable","version":"42","digest":"sha256:1","timestamp":"2024-01-01",)"
       R"("booted":true},"rollback":{"image":"img"},"update_available":true,"available_version":"43"})"},
      {"DaemonSettings empty", Marshal(DaemonSettings{}),
       R"({"poller":{},"updates":{},"os":{},"backend":{"nix":{},"brew":{"no_auto_update":false,)"
       R"("no_analytics":false,"no_install_cleanup":false}},"sources":{}})"},
      {"NixPolicy full", Marshal(NixPolicy{true, true, true, {"vscode"}, true}),
       R"({"allow_unfree":true,"allow_broken":true,"allow_insecure":true,"accept_license":["vscode"],)"
       R"("show_developer_packages":true})"},
      {"UpdateSettings full", Marshal(UpdateSettings{true, "0 3 * * *"}), R"({"auto":true,"cron":"0 3 * * *"})"},
      {"SourceSettings full", Marshal(SourceSettings{{"nix", "brew"}}), R"({"disabled":["nix","brew"]})"},
      {"AppImageSettings empty", Marshal(AppImageSettings{}), "{}"},
      {"AppImageSettings full", Marshal(AppImageSettings{"/data", 3, "keep-both"}),
       R"({"storage_dir":"/data","versions_kept":3,"conflict":"keep-both"})"},
      {"PriorityRule absent", Marshal(PriorityRule{}), R"({"order":null})"},
      {"PriorityRule empty", Marshal(PriorityRule{std::vector<Backend>{}}), R"({"order":[]})"},
      {"Priority absent maps", Marshal(Priority{}),
       R"({"allow_user_override":false,"default":{"order":null},"category":null,"app":null})"},
  };
}

// EXPECT_EQ lets the loop go on after a mismatch, so one run reports the failing records together.
TEST(MarshalTest, RecordGoldens) {
  for (const GoldenCase& c : RecordGoldens()) EXPECT_EQ(c.got, c.want) << c.label;
}

// Groups with nothing to write still appear as {}, as updates, nix and sources do here. The three
// brew flags are true in the defaults, but they would be written when false as well.
TEST(MarshalTest, DefaultDaemonSettings) {
  EXPECT_EQ(Marshal(DefaultDaemonSettings()),
            R"({"poller":{"interval":"24h","notify":true},"updates":{},"os":{"check":true},)"
            R"("backend":{"nix":{},"brew":{"no_auto_update":true,"no_analytics":true,"no_install_cleanup":true}},)"
            R"("sources":{}})");
}

// Categories come out in key order (android, cli, gui, windows), although DefaultPriority lists
// gui first. App is set to an empty map and gives {}, where an absent map would give null.
TEST(MarshalTest, DefaultPriorityWritesAppAsEmptyObject) {
  EXPECT_EQ(Marshal(DefaultPriority()),
            R"({"allow_user_override":true,"default":{"order":["flatpak","nix","brew","distrobox"]},)"
            R"("category":{"android":{"order":["waydroid"]},"cli":{"order":["nix","brew","distrobox"]},)"
            R"("gui":{"order":["flatpak","distrobox"]},"windows":{"order":["wine"]}},"app":{}})");
}

// The Priority members come first in the same object, followed by system_override and
// has_user_file. Default and Category are left untouched, so they show the two null forms: an
// order of null inside an object, and null in place of the whole map.
TEST(MarshalTest, EffectivePriorityEmbedsPriority) {
  EffectivePriority ep;
  ep.AllowUserOverride = true;
  ep.App = RuleMap{{"org.a", PriorityRule{std::vector<Backend>{"nix"}}}};
  ep.HasUserFile = true;
  EXPECT_EQ(Marshal(ep), R"({"allow_user_override":true,"default":{"order":null},"category":null,)"
                         R"("app":{"org.a":{"order":["nix"]}},"system_override":false,"has_user_file":true})");
}

TEST(MarshalTest, ListsAndScalars) {
  EXPECT_EQ(Marshal(std::vector<Package>{}), "[]");
  // An optional list keeps absent and empty apart: null for no list, [] for a list without
  // elements. A plain vector has no absent state and gives [].
  EXPECT_EQ(Marshal(std::optional<std::vector<Package>>{}), "null");
  EXPECT_EQ(Marshal(std::optional<std::vector<Operation>>{std::vector<Operation>{}}), "[]");
  EXPECT_EQ(Marshal(std::vector<CategoryCount>{{"a", 1, {}}, {"b", 2, {}}}),
            R"([{"name":"a","count":1},{"name":"b","count":2}])");
  EXPECT_EQ(Marshal(std::vector<std::string>{"a", "b"}), R"(["a","b"])");
  EXPECT_EQ(Marshal(true), "true");
  EXPECT_EQ(Marshal(false), "false");
  EXPECT_EQ(Marshal(std::string("x<y")), R"("x\u003cy")");
}

// Numbers take the shortest digits that read back as the same double. Plain notation holds from
// 1e-6 up to but not including 1e21; outside that range an exponent is used, without zero padding
// (1e-7, not 1e-07). Negative zero keeps its sign.
TEST(MarshalTest, NumbersAsGoWritesThem) {
  const struct {
    double progress;
    const char* want;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {-0.0, "-0"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& c : cases) {
    Operation op;
    op.Progress = c.progress;
    // Status and error are empty and therefore omitted, which makes progress the last member. The
    // closing brace in the expected text then proves that the number ends there: a wanted "1"
    // can't match the start of "1.5".
    EXPECT_THAT(Marshal(op), HasSubstr(std::string(R"("progress":)") + c.want + "}")) << c.want;
  }
  UpdateInfo big;
  // The smallest int64 has no positive counterpart in that type, so a writer that negated the
  // value before printing its digits would overflow.
  big.DownloadSize = INT64_MIN;
  EXPECT_THAT(Marshal(big), HasSubstr(R"("download_size":-9223372036854775808)"));
}

TEST(QuoteJSONTest, EscapesAsGo) {
  const struct {
    // A std::string rather than a C string, because one case starts with a zero byte and needs its
    // length of 4 given explicitly.
    std::string in;
    const char* want;
  } cases[] = {
      {"plain text", R"("plain text")"},
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)"
                                           "\x7f\""},
      {"\u2028 \u2029", R"("\u2028 \u2029")"},
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteJSON(c.in), c.want) << c.want;
}

// Keys of a map are data just as values are, so they need the same escaping; a raw quote in a key
// would end the name early and break the object.
TEST(MarshalTest, MapKeysAreEscaped) {
  Priority p;
  p.Category = RuleMap{{"a<b\"", PriorityRule{}}};
  EXPECT_THAT(Marshal(p), HasSubstr(R"("category":{"a\u003cb\"":{"order":null}})"));
}

// --- Reading ---------------------------------------------------------------------------

TEST(UnmarshalTest, RoundTripsFilledRecords) {
  // Writes each record, reads the text back and compares for equality, so a member that either
  // direction forgets shows up as long as it has a non-default value here.
  SearchResult r;
  static_cast<Package&>(r) = FullPackage();
  r.AppStream->Screenshots = {Screenshot{"u", "t", "c"}};
  r.Sources = {SearchSource{"flatpak", "a", "1", "flathub", true, "user"}};
  r.Installed = true;
  auto got = Unmarshal<SearchResult>(Marshal(r));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, r);

  InstalledPackage ip;
  static_cast<Package&>(ip) = FullPackage();
  // A fraction with nine digits checks that times survive to the nanosecond in both directions.
  ip.InstalledAt = UTC(2023, 12, 31, 23, 59, 59) + absl::Nanoseconds(123456789);
  ip.AutoUpdates = true;
  ip.Scope = "user";
  auto got_ip = Unmarshal<InstalledPackage>(Marshal(ip));
  ASSERT_TRUE(got_ip.has_value()) << got_ip.error().Text();
  EXPECT_EQ(*got_ip, ip);

  EffectivePriority ep;
  static_cast<Priority&>(ep) = DefaultPriority();
  ep.SystemOverride = true;
  auto got_ep = Unmarshal<EffectivePriority>(Marshal(ep));
  ASSERT_TRUE(got_ep.has_value()) << got_ep.error().Text();
  EXPECT_EQ(*got_ep, ep);

  // Comparing the progress with == is sound because the writer emits enough digits to get the
  // identical double back.
  const Operation op{"id", "update", "p", "nix", "system", "running", 0.3333333333333333, "s", "e"};
  EXPECT_EQ(Unmarshal<Operation>(Marshal(op)).value(), op);

  OSStatus status;
  // With Staged alone set, the other deployments must come back absent rather than as empty
  // records.
  status.Staged = OSDeployment{"img", "1", "d", "t", false, true};
  EXPECT_EQ(Unmarshal<OSStatus>(Marshal(status)).value(), status);

  const std::string odd = "\x01<\u2028>&\"\\\b\f\n\r\t\u00e9";
  EXPECT_EQ(Unmarshal<std::string>(QuoteJSON(odd)).value(), odd);
}

// UnmarshalInto changes just what the text names, at every depth shown here. The poller loses
// notify but keeps its interval of "24h", and the empty "brew":{} leaves NoAutoUpdate true instead
// of resetting the group.
TEST(UnmarshalTest, DecodesOverExistingValueKeepingAbsentMembers) {
  DaemonSettings s = DefaultDaemonSettings();
  s.Sources.Disabled = {"nix"};
  ASSERT_TRUE(UnmarshalInto(R"({"updates":{"auto":true},"poller":{"notify":false},"backend":{"brew":{}}})", s));
  EXPECT_EQ(s.Poller.Interval, "24h");
  EXPECT_FALSE(s.Poller.Notify);
  EXPECT_TRUE(s.Updates.Auto);
  EXPECT_TRUE(s.OS.Check);
  EXPECT_TRUE(s.Backend.Brew.NoAutoUpdate);
  EXPECT_THAT(s.Sources.Disabled, ElementsAre("nix"));
}

// An unknown member is skipped together with everything nested in it. "ID", "Name" and "URL" still
// reach the fields that are written in lower case, and members missing from the text stay empty.
TEST(UnmarshalTest, IgnoresUnknownMembersAndMatchesNamesWithoutCase) {
  auto got = Unmarshal<Repository>(
      R"({"future":{"deep":[1,2,{"x":null}]},"ID":"r1","Name":"flathub","URL":"u","enabled":true,"extra":1})");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, (Repository{"r1", "flathub", "u", "", "", true}));
}

TEST(UnmarshalTest, DeeplyNestedUnknownMemberIsHarmless) {
  // The value to skip is 200000 arrays deep. Code that used one stack frame per level, whether to
  // parse, skip or free it, could run out of stack.
  const std::size_t depth = 200000;
  const std::string text = R"({"id":"a","extra":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  auto got = Unmarshal<Package>(text);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(got->ID, "a");
}

// Null clears lists, maps and optional records but leaves strings, numbers and flags at their
// previous value. Starting from a filled record makes the difference visible: the ID and the size
// of 100 survive, while the icons, the AppStream and the desktop IDs are gone.
TEST(UnmarshalTest, NullEmptiesListsMapsAndReferencesOnly) {
  Package p = FullPackage();
  ASSERT_TRUE(
      UnmarshalInto(R"({"id":null,"size":null,"icon_urls":null,"appstream":null,"desktop_ids":null,"name":"N"})", p));
  EXPECT_EQ(p.ID, "org.gnome.Maps");
  EXPECT_EQ(p.Size, 100);
  EXPECT_EQ(p.Name, "N");
  EXPECT_TRUE(p.IconURLs.empty());
  EXPECT_FALSE(p.AppStream.has_value());
  EXPECT_TRUE(p.DesktopIDs.empty());

  Priority prio = DefaultPriority();
  ASSERT_TRUE(UnmarshalInto(R"({"default":{"order":null},"category":null,"allow_user_override":null})", prio));
  EXPECT_FALSE(prio.Default.Order.has_value());
  EXPECT_FALSE(prio.Category.has_value());
  EXPECT_TRUE(prio.AllowUserOverride);
  // App isn't named in the text, so the empty map from DefaultPriority must still be present and
  // not turn into an absent one.
  ASSERT_TRUE(prio.App.has_value());

  // A null at the top level is accepted and leaves the record as it was.
  ASSERT_TRUE(UnmarshalInto("null", prio));
  EXPECT_TRUE(prio.AllowUserOverride);
}

// An order of [] must be read as present and empty, since absent and empty are written differently
// and would otherwise not survive a round trip.
TEST(UnmarshalTest, PriorityKeepsAbsentAndEmptyApart) {
  auto absent = Unmarshal<Priority>(R"({"default":{"order":[]}})");
  ASSERT_TRUE(absent.has_value());
  ASSERT_TRUE(absent->Default.Order.has_value());
  EXPECT_TRUE(absent->Default.Order->empty());
  EXPECT_FALSE(absent->Category.has_value());
  EXPECT_FALSE(absent->App.has_value());

  auto present = Unmarshal<Priority>(R"({"category":{"gui":null},"app":{}})");
  ASSERT_TRUE(present.has_value());
  ASSERT_TRUE(present->Category.has_value());
  // A null entry isn't dropped: the key is added with a default rule, whose order is absent.
  EXPECT_EQ(present->Category->at("gui"), PriorityRule{});
  ASSERT_TRUE(present->App.has_value());
  EXPECT_TRUE(present->App->empty());
}

// An object read into a map is laid over the entries already there. Integer keys are parsed as
// decimal numbers, so "+256" becomes 256 and "032" becomes 32, not an octal 26; 64 is replaced and
// 128 stays.
TEST(UnmarshalTest, MapsKeepEarlierEntriesAndReplaceNamedOnes) {
  Package p;
  p.IconURLs = {{64, "old64"}, {128, "old128"}};
  ASSERT_TRUE(UnmarshalInto(R"({"icon_urls":{"64":"new64","+256":"x","032":"y"}})", p));
  EXPECT_EQ(p.IconURLs, (std::map<int64_t, std::string>{{32, "y"}, {64, "new64"}, {128, "old128"}, {256, "x"}}));

  Priority prio = DefaultPriority();
  ASSERT_TRUE(UnmarshalInto(R"({"category":{"gui":{"order":["nix"]},"games":{}}})", prio));
  // The four default categories plus "games", which gets an entry even though its rule is {};
  // "gui" replaces an existing entry and adds nothing to the count.
  EXPECT_EQ(prio.Category->size(), 5u);
  EXPECT_EQ(prio.Category->at("gui").Order, std::vector<Backend>{"nix"});
  EXPECT_EQ(prio.Category->at("cli").Order, (std::vector<Backend>{"nix", "brew", "distrobox"}));
}

// Lists differ from maps: the new list takes the place of the old one, so "b" and "c" don't linger
// behind "z".
TEST(UnmarshalTest, ListsAreReplacedNotAppended) {
  CategoryCount c{"gui", 1, {"a", "b", "c"}};
  ASSERT_TRUE(UnmarshalInto(R"({"apps":["z"]})", c));
  EXPECT_THAT(c.Apps, ElementsAre("z"));

  auto list = Unmarshal<std::vector<UpdateInfo>>(R"([{"package_id":"a"},null,{"name":"b"}])");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].PackageID, "a");
  // A null element keeps its place as a default record, so the positions of the elements after it
  // don't shift.
  EXPECT_EQ((*list)[1], UpdateInfo{});
  EXPECT_EQ((*list)[2].Name, "b");
}

// For a plain vector null and [] both read as empty; an optional vector turns null into no value
// and [] into an empty list. Blanks around and inside the brackets are allowed.
TEST(UnmarshalTest, NullAndEmptyLists) {
  EXPECT_TRUE(Unmarshal<std::vector<Operation>>("null").value().empty());
  EXPECT_TRUE(Unmarshal<std::vector<Operation>>("[]").value().empty());
  EXPECT_FALSE(Unmarshal<std::optional<std::vector<Operation>>>("null").value().has_value());
  auto empty = Unmarshal<std::optional<std::vector<Operation>>>(" [ ] ");
  ASSERT_TRUE(empty.value().has_value());
  EXPECT_TRUE(empty.value()->empty());
  EXPECT_THAT(Unmarshal<std::vector<std::string>>(R"(["a","b"])").value(), ElementsAre("a", "b"));
  EXPECT_TRUE(Unmarshal<bool>("true").value());
}

// Decoding doesn't check these members against a known set of words. Code that acts on them has to
// expect a text it doesn't know.
TEST(UnmarshalTest, EnumerationsAcceptAnyText) {
  auto op = Unmarshal<Operation>(R"({"type":"teleport","state":"dreaming","backend":"snap"})");
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->Type, "teleport");
  EXPECT_EQ(op->State, "dreaming");
  EXPECT_EQ(op->Backend, "snap");
}

// A whole number is fine for a floating-point member, and the lower limit of int64 reads without
// overflow. A time with an offset is converted to the instant it names: 12:00 at +02:00 equals
// 10:00 UTC.
TEST(UnmarshalTest, NumbersAndTimes) {
  auto op = Unmarshal<Operation>(R"({"progress":1})");
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->Progress, 1.0);
  auto info = Unmarshal<UpdateInfo>(R"({"download_size":-9223372036854775808})");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->DownloadSize, INT64_MIN);
  auto version = Unmarshal<AppImageVersion>(R"({"archived_at":"2024-05-01T12:00:00+02:00"})");
  ASSERT_TRUE(version.has_value()) << version.error().Text();
  EXPECT_EQ(version->ArchivedAt, UTC(2024, 5, 1, 10, 0, 0));
}

// The literal is split in two because \xff followed directly by b would be taken as the one escape
// \xffb. The stray byte becomes a single U+FFFD and does not make the call fail.
TEST(UnmarshalTest, InvalidUTF8ReadsAsReplacementCharacter) {
  auto s = Unmarshal<std::string>(
      "\"a\xff"
      "b\"");
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(*s, "a\uFFFDb");
}

// The error names the struct that holds the field and then the path from the root: notify fails as
// PollerSettings.poller.notify, but a wrong value for poller itself is charged to DaemonSettings.
// A bad list element is reported with the element's type, string rather than []string, and a
// failure at the top level names no field.
TEST(UnmarshalTest, WrongTypesFailWithTheMemberNamed) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"poller":{"notify":"yes"}})",
       "json: cannot unmarshal string into struct field PollerSettings.poller.notify of type bool"},
      {R"({"poller":[]})",
       "json: cannot unmarshal array into struct field DaemonSettings.poller of type storeapi.PollerSettings"},
      {R"({"sources":{"disabled":"nix"}})",
       "json: cannot unmarshal string into struct field SourceSettings.sources.disabled of type []string"},
      {R"({"sources":{"disabled":[1]}})",
       "json: cannot unmarshal number into struct field SourceSettings.sources.disabled of type string"},
      {"[]", "json: cannot unmarshal array into value of type storeapi.DaemonSettings"},
  };
  for (const auto& c : cases) {
    DaemonSettings s;
    const auto r = UnmarshalInto(c.text, s);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.want);
  }

  // A number that doesn't fit an integer is quoted in the message; 9223372036854775808 is one
  // above the int64 maximum. A map key that isn't an integer is reported like a bad number, under
  // the name of the map. List positions don't appear in the path, as the screenshots case shows.
  const struct {
    const char* text;
    const char* want;
  } package_cases[] = {
      {R"({"size":1.5})", "json: cannot unmarshal number 1.5 into struct field Package.size of type int64"},
      {R"({"size":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into struct field Package.size of type int64"},
      {R"({"icon_urls":{"big":"x"}})",
       "json: cannot unmarshal number big into struct field Package.icon_urls of type int64"},
      {R"({"appstream":{"screenshots":[{"url":7}]}})",
       "json: cannot unmarshal number into struct field Screenshot.appstream.screenshots.url of type string"},
      {R"({"appstream":"x"})",
       "json: cannot unmarshal string into struct field Package.appstream of type storeapi.AppStream"},
  };
  for (const auto& c : package_cases) {
    const auto r = Unmarshal<Package>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

// A wrong type doesn't stop the decoding. The bad members keep their old values, the ID that
// follows them is still read, and the call reports failure at the end. After an error the target
// may therefore be partly updated.
TEST(UnmarshalTest, WrongTypeLeavesThatFieldAndDecodesTheRest) {
  Package p;
  p.AppStream = storeapi::AppStream{};
  p.Name = "kept";
  const auto r = UnmarshalInto(R"({"name":5,"appstream":[],"id":"x"})", p);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(p.Name, "kept");
  EXPECT_TRUE(p.AppStream.has_value());
  EXPECT_EQ(p.ID, "x");

  PriorityRule rule;
  EXPECT_FALSE(UnmarshalInto(R"({"order":"flatpak"})", rule).has_value());
  // The failed value must not leave an empty order behind, which would count as present.
  EXPECT_FALSE(rule.Order.has_value());
}

TEST(UnmarshalTest, BadTimesAndSyntaxFail) {
  // A string that isn't a time fails with the offending text in the message; a number is refused
  // for a time as well.
  auto t = Unmarshal<InstalledPackage>(R"({"installed_at":"yesterday"})");
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().Text(), HasSubstr("yesterday"));
  EXPECT_FALSE(Unmarshal<InstalledPackage>(R"({"installed_at":0})").has_value());

  // Covers empty and cut-off input, a missing value, a second document after the first, a byte
  // order mark, single quotes and a trailing comma. The last three are numbers too large for a
  // double, and they fail even under a member that would otherwise be ignored.
  for (const char* text : {"", "{", "{\"id\":}", "{} {}", "\xEF\xBB\xBF{}", "{'id':1}", "[1,]", "1e999",
                           R"({"size":-1e400})", R"({"extra":[1E+99999]})"}) {
    // Declared outside the macro so that the result assigned inside ASSERT_NO_THROW is still there
    // for the checks below.
    std::optional<base::Result<Package>> r;
    ASSERT_NO_THROW(r = Unmarshal<Package>(text)) << text;
    ASSERT_FALSE(r->has_value()) << text;
    EXPECT_THAT(r->error().Text(), HasSubstr("invalid JSON")) << text;
    // The nlohmann/json library puts this marker in its exception texts; callers should see the
    // package's own wording instead.
    EXPECT_THAT(r->error().Text(), Not(HasSubstr("json.exception"))) << text;
  }
}

// The second "id" replaces the first. In icon_urls the repeated "64" ends up as "z" but keeps its
// first position, and "064", a different name for the same integer key, is applied after it, so
// "y" remains.
TEST(UnmarshalTest, ARepeatedMemberKeepsItsLastValue) {
  auto p = Unmarshal<Package>(R"({"id":"a","name":"n","id":"b","icon_urls":{"64":"x","064":"y","64":"z"}})");
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_EQ(p->ID, "b");
  EXPECT_EQ(p->Name, "n");
  EXPECT_EQ(p->IconURLs, (std::map<int64_t, std::string>{{64, "y"}})) << "\"64\" stays first, \"064\" comes later";
  // Names that match without case are read in the order written: the last wins.
  auto folded = Unmarshal<Repository>(R"({"ID":"x","id":"y","Id":"z"})");
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->ID, "z");
}

// The processor time this thread has used so far.
std::chrono::nanoseconds ThreadCPUTime() {
  // Unlike wall time, this clock stands still while other threads or processes hold the processor,
  // so a busy machine doesn't push the test over its limit.
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Objects of a hundred thousand members and more (the bus lets through 4 MiB
// of JSON) decode in linear time: well under a second in a release build.
// Processor time is measured, with a bound far above that for the
// sanitizers' sake; a member lookup that walks the members before it takes
// many minutes here.
TEST(UnmarshalTest, ObjectsOfManyMembersDecodeQuickly) {
  // Builds comma-separated members "k0", "k1" and so on until the text reaches 1.5 million bytes.
  // The count depends on the length of the value: about 56,000 members with the rule object and
  // about 134,000 with "0".
  auto members = [](std::string_view value) {
    std::string out;
    for (int i = 0; out.size() < 1'500'000; ++i) {
      if (!out.empty()) out += ',';
      out += "\"k" + std::to_string(i) + "\":" + std::string(value);
    }
    return out;
  };
  // The first text makes the many members entries of a known map. The second makes them unknown
  // members of the record and puts "default" after them, so the one known name has to be found
  // behind all the others.
  const std::string app_rules = R"({"app":{)" + members(R"({"order":["nix"]})") + "}}";
  const std::string unknown = "{" + members("0") + R"(,"default":{"order":["nix"]}})";
  for (const std::string& text : {app_rules, unknown}) {
    const auto start = ThreadCPUTime();
    auto p = Unmarshal<Priority>(text);
    const auto used = ThreadCPUTime() - start;
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    // Tells the two texts apart by whether App is present, and checks that the data really was
    // decoded, so that a fast result can't come from skipping the work.
    EXPECT_TRUE(p->App ? p->App->size() > 50'000 : p->Default.Order == std::vector<Backend>{"nix"});
    EXPECT_LT(used, std::chrono::seconds(30)) << text.size() << " bytes";
  }
}

}  // namespace
}  // namespace storeapi
