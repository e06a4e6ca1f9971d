// The store members' handlers called directly, over a fake facade.
#include "internal/adapter/dbus/user/store_members.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "internal/adapter/dbus/user/argument_limits.h"
#include "internal/adapter/dbus/user/fake_facade_test_util.h"
#include "pkg/bus/errors.h"
#include "pkg/storeapi/json.h"

namespace user {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::FakeFacade;

// Drives the store members without a bus. Call builds the method table over a fake facade, finds
// the member by name, runs its admission check and then its handler, and returns whatever comes
// out; Text and Failure narrow that to one text or one error text. Tests set fields of store_ to
// choose what the facade answers, then read its recorded calls or saved records to see what
// reached it. Where the point is which stage refuses a call, a test skips Call and runs admit or
// the handler alone. The fixture is new for each test, so recorded calls start empty.
class StoreMembersTest : public ::testing::Test {
 protected:
  // The arguments as the bus layer shows them to a member's admission check.
  static std::vector<std::string_view> Views(const bus::Message& call) {
    // The views point into the strings held by call.args, so they must not outlive the message or
    // a change to its arguments.
    std::vector<std::string_view> views;
    // Get's pointer is used unchecked, so the message may hold text arguments only.
    for (const bus::Value& v : call.args) views.emplace_back(*v.Get<std::string>());
    return views;
  }
  // Calls a member the way the bus layer would, with text arguments.
  base::Result<std::vector<bus::Value>> Call(const std::string& member, std::vector<std::string> args = {},
                                             const StoreMethodsOptions& options = {}) {
    // The table is a temporary that the loop keeps alive, so m and its handler stay valid until
    // the return below. It is rebuilt on each call, which is how different options can apply to
    // each.
    for (const bus::Method& m : StoreMethods(store_, options)) {
      if (m.name != member) continue;
      // The first field is the sender, the one a guard is asked about.
      bus::Message call{":1.7", "/io/quillmoor/Store/User", "io.quillmoor.Store.User", member, {}};
      for (std::string& a : args) call.args.emplace_back(std::move(a));
      // A refusal returns before the handler runs, so callers see one kind of failure whichever
      // stage it came from. Tests tell the stages apart by the text.
      if (auto admitted = m.admit(Views(call)); !admitted) return base::Fail(admitted.error());
      return m.handler(call);
    }
    // ADD_FAILURE marks the test failed but does not leave the function, so a mistyped member name
    // cannot pass for an expected failure.
    ADD_FAILURE() << "no member " << member;
    return base::Fail("no member");
  }
  // The single text of a successful reply.
  std::string Text(const std::string& member, std::vector<std::string> args = {}) {
    // A failure gives an empty string instead of stopping, so a loop over many members goes on to
    // report the rest.
    auto r = Call(member, std::move(args));
    if (!r) {
      ADD_FAILURE() << member << " failed: " << r.error().Text();
      return "";
    }
    // The size is checked first because front() on an empty reply is undefined. A value of another
    // type gives a null pointer from Get.
    if (r->size() != 1 || r->front().Get<std::string>() == nullptr) {
      ADD_FAILURE() << member << " did not answer one text";
      return "";
    }
    return *r->front().Get<std::string>();
  }
  // The text of a failed reply.
  std::string Failure(const std::string& member, std::vector<std::string> args = {}) {
    auto r = Call(member, std::move(args));
    if (r) {
      ADD_FAILURE() << member << " succeeded";
      return "";
    }
    // An empty name means the error carries no bus error name of its own. Checking it here covers
    // each failure test that goes through this helper.
    EXPECT_EQ(bus::ErrorName(r.error()), "") << "every failure must leave as Error.Failed";
    return r.error().Text();
  }

  FakeFacade store_;
};

// Compares the table with a second, hand-written copy, so a new or changed member fails here until
// both the rows and the two counts below are updated.
TEST_F(StoreMembersTest, TableHasEveryMemberWithItsSignatureAccessAndReach) {
  struct Row {
    std::string in, out;
    Access access;
    Reach reach;
  };
  constexpr Access O = Access::kOpen, G = Access::kGuarded;
  constexpr Reach B = Reach::kBoth, U = Reach::kPerUserOnly;
  // Signatures use D-Bus type letters, one for each argument: "sss" is three texts and "b" a
  // boolean. An empty output means the reply carries no value, as with Refresh.
  const std::map<std::string, Row> want = {
      {"Ping", {"", "s", O, B}},
      {"ListActiveOperations", {"", "s", O, B}},
      {"GetDaemonSettings", {"", "s", O, B}},
      {"SetDaemonSettings", {"s", "", G, B}},
      {"AcceptNixLicense", {"s", "", G, B}},
      {"Search", {"s", "s", O, B}},
      {"SearchByCategory", {"s", "s", O, B}},
      {"GetDetails", {"ss", "s", O, B}},
      {"ListAddons", {"ss", "s", O, B}},
      {"Install", {"ss", "s", G, B}},
      {"InstallFlatpakref", {"s", "s", G, B}},
      {"Uninstall", {"ss", "s", G, B}},
      {"InstallBatch", {"ss", "s", G, B}},
      {"UninstallBatch", {"ss", "s", G, B}},
      {"ApplyUpdateBatch", {"ss", "s", G, B}},
      {"CheckUpdates", {"", "s", O, B}},
      {"ApplyUpdate", {"ss", "s", G, B}},
      {"ApplyAllUpdates", {"", "s", G, B}},
      {"ListInstalled", {"", "s", O, B}},
      {"ListRepositories", {"s", "s", O, B}},
      {"AddRepository", {"sss", "b", G, B}},
      {"RemoveRepository", {"ss", "b", G, B}},
      {"ListBackends", {"", "s", O, B}},
      {"ListCategories", {"", "s", O, B}},
      {"Refresh", {"", "", O, B}},
      {"Clean", {"", "", G, B}},
      {"Reinstall", {"ss", "s", G, B}},
      {"GetPriority", {"", "s", O, B}},
      {"SetPriority", {"s", "", G, B}},
      {"ResetPriority", {"", "", G, B}},
      {"SetAppImageUpdateSource", {"ss", "", G, B}},
      {"ClearAppImageUpdateSource", {"s", "", G, B}},
      {"ListAppImageVersions", {"s", "s", O, U}},
      {"RollbackAppImage", {"ss", "", O, U}},
      {"ListLibrary", {"", "s", O, U}},
      {"GetRecipe", {"s", "s", O, U}},
  };
  std::set<std::string> seen;
  for (const MemberInfo& m : StoreMemberTable()) {
    const std::string name(m.name);
    // insert gives false in second when the name is already in the set, which is how a duplicate
    // shows.
    EXPECT_TRUE(seen.insert(name).second) << name << " listed twice";
    auto it = want.find(name);
    // The end iterator must not be dereferenced, so an unknown member is reported and skipped.
    if (it == want.end()) {
      ADD_FAILURE() << "unexpected member " << name;
      continue;
    }
    EXPECT_EQ(m.in_signature, it->second.in) << name;
    EXPECT_EQ(m.out_signature, it->second.out) << name;
    EXPECT_EQ(m.access, it->second.access) << name;
    EXPECT_EQ(m.reach, it->second.reach) << name;
  }
  // The loop finds members that are extra or doubled, but not ones that are absent. Once it has
  // passed, equal sizes mean that none is left out.
  EXPECT_EQ(seen.size(), want.size());

  // The exported methods follow the table.
  EXPECT_EQ(StoreMethods(store_).size(), 36u);
  // Four of the 36 rows are kPerUserOnly, so leaving those out gives 32.
  std::vector<bus::Method> system = StoreMethods(store_, {.per_user_members = false});
  EXPECT_EQ(system.size(), 32u);
  for (const bus::Method& m : system) {
    // at() throws for a name that is not in the map, which also fails the test.
    EXPECT_EQ(want.at(m.name).reach, Reach::kBoth) << m.name;
    EXPECT_EQ(m.in_signature, want.at(m.name).in);
    EXPECT_EQ(m.out_signature, want.at(m.name).out);
  }
}

TEST_F(StoreMembersTest, ListsGoOutAsTheFacadeGivesThem) {
  // Nothing set: the facade gives absent lists where it may, present empty ones elsewhere.
  const std::vector<std::pair<std::string, std::vector<std::string>>> absent = {
      {"Search", {"zzz"}},         {"SearchByCategory", {"gui"}},        {"CheckUpdates", {}},
      {"ListInstalled", {}},       {"ListLibrary", {}},                  {"ListAddons", {"org.a.App", "flatpak"}},
      {"ListRepositories", {"nix"}}, {"ListAppImageVersions", {"app"}}, {"GetDetails", {"x", ""}},
  };
  // An absent list is written as JSON null, not as "[]", so clients can see the difference.
  for (const auto& [member, args] : absent) EXPECT_EQ(Text(member, args), "null") << member;
  for (const char* member : {"ListActiveOperations", "ListBackends", "ListCategories"}) {
    EXPECT_EQ(Text(member), "[]") << member;
  }

  // Present but empty lists stay "[]".
  store_.addons.emplace();
  // emplace() with no arguments makes the optional hold an empty list, which is not the same as
  // leaving it unset.
  store_.repositories.emplace();
  store_.search.emplace();
  EXPECT_EQ(Text("ListAddons", {"org.a.App", "flatpak"}), "[]");
  EXPECT_EQ(Text("ListRepositories", {"flatpak"}), "[]");
  EXPECT_EQ(Text("Search", {"q"}), "[]");
}

TEST_F(StoreMembersTest, RecordsTravelAsTheirJSONForm) {
  // The fifth field, false here, does not show in the JSON expected below.
  store_.backends = {{"flatpak", true, "1.14.4", "user", false}};
  store_.repositories = std::vector<storeapi::Repository>{{"flathub", "flathub", "https://dl.flathub.org/repo/",
                                                           "flatpak", "user", true}};
  storeapi::Package p;
  p.ID = "org.gnome.Maps";
  p.Name = "Maps";
  p.Backend = "flatpak";
  store_.details = p;
  store_.priority.SystemOverride = true;

  // Written out by hand, this fixes the member names and their order. The comparisons with Marshal
  // below only show that the facade's record goes out in its usual form.
  EXPECT_EQ(Text("ListBackends"),
            R"([{"backend":"flatpak","available":true,"version":"1.14.4","scope":"user"}])");
  EXPECT_EQ(Text("ListRepositories", {"flatpak"}), storeapi::Marshal(*store_.repositories));
  EXPECT_EQ(Text("GetDetails", {"org.gnome.Maps", ""}), storeapi::Marshal(p));
  EXPECT_EQ(Text("GetPriority"), storeapi::Marshal(store_.priority));
  EXPECT_EQ(Text("GetDaemonSettings"), storeapi::Marshal(store_.settings));
}

TEST_F(StoreMembersTest, OwnAnswersAndPassThrough) {
  EXPECT_EQ(Text("Ping"), "pong");
  // GetRecipe answers "{}" whatever it is given. Neither it nor Ping shows up in the recorded
  // calls at the end, so both answer without the facade.
  EXPECT_EQ(Text("GetRecipe", {"anything at all"}), "{}");
  EXPECT_EQ(Text("GetRecipe", {""}), "{}");

  // Arguments reach the facade unchanged: nothing trimmed, empty backends kept.
  EXPECT_EQ(Text("Install", {"  org.a.App ", ""}), FakeFacade::kOpID);
  EXPECT_EQ(Text("Uninstall", {"pkg", "nix"}), FakeFacade::kOpID);
  EXPECT_EQ(Text("ApplyUpdate", {"pkg", "flatpak"}), FakeFacade::kOpID);
  EXPECT_EQ(Text("Reinstall", {"pkg", "appimage"}), FakeFacade::kOpID);
  EXPECT_EQ(Text("InstallFlatpakref", {"[Flatpak Ref]\nName=org.a.App\n"}), FakeFacade::kOpID);
  EXPECT_EQ(Text("ApplyAllUpdates"), FakeFacade::kOpID);
  // The ids travel as JSON text but reach the facade as a list, recorded below as ["a" "b"].
  EXPECT_EQ(Text("InstallBatch", {R"(["a","b"])", "nix"}), FakeFacade::kOpID);
  // These members reply with no value, so success is all there is to check.
  ASSERT_TRUE(Call("SetAppImageUpdateSource", {"app", R"({"type":"github"})"}).has_value());
  ASSERT_TRUE(Call("ClearAppImageUpdateSource", {"app"}).has_value());
  ASSERT_TRUE(Call("RollbackAppImage", {"app", ""}).has_value());
  ASSERT_TRUE(Call("Refresh").has_value());
  ASSERT_TRUE(Call("Clean").has_value());
  ASSERT_TRUE(Call("ResetPriority").has_value());

  // ElementsAre fixes the order and the number of calls, so an extra call fails too. The quotes in
  // the record make kept spaces and empty backends visible.
  EXPECT_THAT(store_.Calls(),
              ElementsAre(R"(Install "  org.a.App " "")", R"(Uninstall "pkg" "nix")", R"(ApplyUpdate "pkg" "flatpak")",
                          R"(Reinstall "pkg" "appimage")", R"(InstallFlatpakref "[Flatpak Ref]\nName=org.a.App\n")",
                          "ApplyAllUpdates", R"(InstallBatch ["a" "b"] "nix")",
                          R"(SetAppImageUpdateSource "app" "{\"type\":\"github\"}")",
                          R"(ClearAppImageUpdateSource "app")", R"(RollbackAppImage "app" "")", "Refresh", "Clean",
                          "ResetPriority"));
}

TEST_F(StoreMembersTest, RepositoryChangesAnswerTrueOrAnError) {
  store_.repository_result = false;  // a facade that says false without failing still gives true
  auto added = Call("AddRepository", {"flatpak", "beta", "https://example.org/beta.flatpakrepo"});
  ASSERT_TRUE(added.has_value());
  EXPECT_THAT(*added, ElementsAre(bus::Value(true)));
  auto removed = Call("RemoveRepository", {"flatpak", "beta"});
  ASSERT_TRUE(removed.has_value());
  EXPECT_THAT(*removed, ElementsAre(bus::Value(true)));

  // With a failure set, the facade's error is what decides the answer, and true is no longer
  // given.
  store_.failure = base::Error("flatpak remote-add: exit status 1");
  EXPECT_EQ(Failure("AddRepository", {"flatpak", "beta", "x"}), "flatpak remote-add: exit status 1");
}

TEST_F(StoreMembersTest, FacadeFailuresAreTheReplyTextUnchanged) {
  const base::Error not_found("package not found");
  // Wrap puts its text and a colon in front, which gives the "nope: package not found" expected
  // from each member below.
  store_.failure = base::Wrap("nope", not_found);
  // The arguments must pass admission and decoding, or the text would be a decode error and not
  // the facade's. That is why SetPriority gets "{}" and AcceptNixLicense "[]".
  const std::vector<std::pair<std::string, std::vector<std::string>>> fallible = {
      {"Install", {"nope", ""}},
      {"GetDetails", {"nope", ""}},
      {"ListAddons", {"a", "b"}},
      {"ListRepositories", {"x"}},
      {"RemoveRepository", {"x", "y"}},
      {"Refresh", {}},
      {"Clean", {}},
      {"GetPriority", {}},
      {"ResetPriority", {}},
      {"SetPriority", {"{}"}},
      {"SetDaemonSettings", {"{}"}},
      {"AcceptNixLicense", {"[]"}},
      {"InstallBatch", {"[\"a\"]", "nix"}},
      {"RollbackAppImage", {"a", ""}},
      {"ListAppImageVersions", {"a"}},
      {"SetAppImageUpdateSource", {"a", "{}"}},
      {"ClearAppImageUpdateSource", {"a"}},
      {"ApplyAllUpdates", {}},
  };
  for (const auto& [member, args] : fallible) EXPECT_EQ(Failure(member, args), "nope: package not found") << member;

  // A failure that came with a bus error name still leaves as Error.Failed, and
  // text that D-Bus cannot carry is mended rather than lost.
  store_.failure = base::Wrap("flatpak", bus::MakeError("org.freedesktop.DBus.Error.NoReply", "no reply"));
  // The error name is dropped but the text and its prefix stay. Failure checks that no name is
  // left.
  EXPECT_EQ(Failure("Refresh"), "flatpak: no reply");
  // The same with the named error on its own, not wrapped in another.
  store_.failure = bus::MakeError("org.freedesktop.DBus.Error.AccessDenied", "denied");
  EXPECT_EQ(Failure("Refresh"), "denied");
  // 0xE9 opens a three-byte UTF-8 sequence that never continues, so the text is not valid UTF-8.
  // The byte is replaced by U+FFFD, which is EF BF BD in UTF-8.
  store_.failure = base::Error("nix: caf\xE9");
  EXPECT_EQ(Failure("Refresh"), "nix: caf\xEF\xBF\xBD");
}

TEST_F(StoreMembersTest, BatchIdsAreDecodedBeforeTheFacadeIsCalled) {
  // "null" is accepted and reaches the facade as an empty list, the same as "[]".
  EXPECT_EQ(Text("UninstallBatch", {"null", "flatpak"}), FakeFacade::kOpID);  // null: an empty list
  EXPECT_EQ(Text("ApplyUpdateBatch", {"[]", ""}), FakeFacade::kOpID);
  EXPECT_THAT(store_.Calls(), ElementsAre(R"(UninstallBatch [] "flatpak")", R"(ApplyUpdateBatch [] "")"));

  for (const char* member : {"InstallBatch", "UninstallBatch", "ApplyUpdateBatch"}) {
    // In turn: a list of the wrong element type, a lone text, an object, a list cut short, and no
    // JSON at all.
    for (const char* bad : {"[1]", "\"a\"", "{}", "[\"a\",", ""}) {
      EXPECT_THAT(Failure(member, {bad, "nix"}), StartsWith("decode app ids: ")) << member << " " << bad;
    }
  }
  // Still the two calls from the top: none of the fifteen bad texts got through.
  EXPECT_EQ(store_.Calls().size(), 2u);

  // Decoded directly, the ids keep their inner spaces, so nothing is trimmed at this stage either.
  auto ids = DecodeIDs(R"(["org.a.App","  spaced "])");
  ASSERT_TRUE(ids.has_value());
  EXPECT_THAT(*ids, ElementsAre("org.a.App", "  spaced "));
  EXPECT_THAT(DecodeIDs("[1]").error().Text(), StartsWith("decode app ids: json: cannot unmarshal number"));
}

TEST_F(StoreMembersTest, SetDaemonSettingsLaysTheGivenMembersOverTheCurrentOnes) {
  store_.settings.Backend.Nix.AcceptLicense = {"a", "b"};
  store_.settings.Sources.Disabled = {"brew"};
  // Copied before the first call, because a save also changes what the fake holds as its current
  // settings.
  storeapi::DaemonSettings current = store_.settings;

  // "{}" saves the current settings unchanged.
  ASSERT_TRUE(Call("SetDaemonSettings", {"{}"}).has_value());
  ASSERT_TRUE(store_.saved_settings.has_value());
  EXPECT_EQ(*store_.saved_settings, current);

  // Members given replace theirs, a given list replaces the whole list, the rest stays.
  ASSERT_TRUE(Call("SetDaemonSettings",
                   {R"({"poller":{"interval":"1h"},"backend":{"nix":{"accept_license":["c"]}},"unknown":1})"})
                  .has_value());
  // The licence list {"a","b"} becomes {"c"}, not a merge of the three. Disabled keeps "brew"
  // because it was not given, and the member "unknown" is passed over without an error.
  storeapi::DaemonSettings want = current;
  want.Poller.Interval = "1h";
  want.Backend.Nix.AcceptLicense = {"c"};
  EXPECT_EQ(*store_.saved_settings, want);
  EXPECT_TRUE(store_.saved_settings->Poller.Notify);  // kept from the current settings

  // A member of the wrong type saves nothing.
  store_.saved_settings.reset();
  for (const char* bad : {R"({"poller":{"interval":5}})", "[]", "not json"}) {
    EXPECT_THAT(Failure("SetDaemonSettings", {bad}), StartsWith("unmarshal daemon settings: ")) << bad;
  }
  EXPECT_FALSE(store_.saved_settings.has_value());
  // The current settings are those of the second save, so the failed calls left nothing half
  // applied.
  EXPECT_EQ(store_.settings, want);
}

TEST_F(StoreMembersTest, SetPriorityTakesTheRecordWhole) {
  // Set to true so that a reading that laid "{}" over the current priority, as SetDaemonSettings
  // does, would show up as true in the saved record.
  store_.priority.AllowUserOverride = true;  // the current priority plays no part
  ASSERT_TRUE(Call("SetPriority", {"{}"}).has_value());
  ASSERT_TRUE(store_.saved_priority.has_value());
  EXPECT_EQ(*store_.saved_priority, storeapi::Priority{});
  EXPECT_FALSE(store_.saved_priority->AllowUserOverride);

  ASSERT_TRUE(Call("SetPriority", {R"({"default":{"order":["nix","flatpak"]},"app":{"org.a.App":{"order":["nix"]}}})"})
                  .has_value());
  EXPECT_EQ(store_.saved_priority->Default.Order, (std::vector<std::string>{"nix", "flatpak"}));
  // A part that was not given stays absent and is not turned into an empty one.
  EXPECT_FALSE(store_.saved_priority->Category.has_value());

  // A text stands where a boolean belongs, so the whole record is refused.
  EXPECT_THAT(Failure("SetPriority", {R"({"allow_user_override":"yes"})"}), StartsWith("unmarshal priority: "));
}

TEST_F(StoreMembersTest, AcceptNixLicenseDecodesItsList) {
  ASSERT_TRUE(Call("AcceptNixLicense", {R"(["vscode","steam"])"}).has_value());
  ASSERT_TRUE(Call("AcceptNixLicense", {"null"}).has_value());
  EXPECT_THAT(Failure("AcceptNixLicense", {R"({"a":1})"}), StartsWith("unmarshal packages: "));
  // Two records for three calls: the object was refused while decoding. "null" went through as an
  // empty list.
  EXPECT_THAT(store_.Calls(), ElementsAre(R"(AcceptNixLicense ["vscode" "steam"])", "AcceptNixLicense []"));
}

TEST_F(StoreMembersTest, GuardRunsFirstOnGuardedMembersOnly) {
  std::vector<std::string> asked;
  // The guard captures asked by reference, so the options must not be used after this test's
  // locals are gone.
  StoreMethodsOptions options{.per_user_members = false,
                              .guard = [&](const std::string& sender) -> base::Result<void> {
                                asked.push_back(sender);
                                return base::Fail("permission denied");
                              }};
  std::set<std::string> guarded;
  for (const MemberInfo& m : StoreMemberTable()) {
    if (m.access == Access::kGuarded) guarded.insert(std::string(m.name));
  }
  // Guards against an empty set, with which the loop below would check no refusal at all.
  EXPECT_EQ(guarded.size(), 18u);

  for (const bus::Method& m : StoreMethods(store_, options)) {
    bus::Message call{":1.9", "/io/quillmoor/Store/System", "io.quillmoor.Store.System", m.name, {}};
    // One argument for each letter of the signature. This works because the inputs are plain "s"
    // letters, each a complete type.
    for (char c : m.in_signature) {
      (void)c;
      call.args.emplace_back("not json");  // a refused caller never gets as far as decoding
    }
    // Cleared for each member, so the check below sees this member's questions alone.
    asked.clear();
    // The handler is called without admission, which shows that the guard is asked inside the
    // handler. For open members the result does not matter, since "not json" may well be refused.
    auto r = m.handler(call);
    if (guarded.count(m.name) > 0) {
      ASSERT_FALSE(r.has_value()) << m.name;
      EXPECT_EQ(r.error().Text(), "permission denied") << m.name;
      // Exactly one entry: the guard is asked once, with the sender taken from the message.
      EXPECT_THAT(asked, ElementsAre(":1.9")) << m.name;
    } else {
      EXPECT_TRUE(asked.empty()) << m.name;
    }
  }
  // Only open members reached the facade.
  for (const std::string& c : store_.Calls()) {
    // A record starts with the member's name. Without a space, as in "Refresh", find gives npos
    // and substr returns the whole text.
    EXPECT_EQ(guarded.count(c.substr(0, c.find(' '))), 0u) << c;
  }
}

// Arguments over their limits are refused when the call arrives, before the
// guard, the decoding and the facade, so they cost no work and are never
// echoed back.
TEST_F(StoreMembersTest, OversizedArgumentsAreRefusedBeforeAnyWork) {
  bool guard_asked = false;
  StoreMethodsOptions options{.guard = [&](const std::string&) -> base::Result<void> {
    // This guard lets everyone through, so a refusal below cannot be its doing.
    guard_asked = true;
    return base::Ok();
  }};
  // One byte over the JSON limit, which is also over the limit for short arguments. The brackets
  // nest far too deeply as well, yet the length is what gets reported, so length is checked before
  // depth.
  const std::string huge(kMaxJsonArgBytes + 1, '[');
  for (const bus::Method& m : StoreMethods(store_, options)) {
    if (m.in_signature.empty()) continue;
    bus::Message call{":1.9", "/io/quillmoor/Store/User", "io.quillmoor.Store.User", m.name, {}};
    // Each argument is too long, and the error names the first.
    for (std::size_t i = 0; i < m.in_signature.size(); ++i) call.args.emplace_back(huge);
    auto r = m.admit(Views(call));
    ASSERT_FALSE(r.has_value()) << m.name;
    EXPECT_THAT(r.error().Text(), StartsWith("argument 1 too long: ")) << m.name;
    // The bound on the text shows that the huge argument is not quoted in it.
    EXPECT_LT(r.error().Text().size(), 100u) << m.name;
  }
  EXPECT_FALSE(guard_asked);
  EXPECT_TRUE(store_.Calls().empty());

  // Ids are short; JSON may be long but not deeply nested.
  EXPECT_EQ(Failure("GetDetails", {"org.a", std::string(kMaxShortArgBytes + 1, 'x')}),
            "argument 2 too long: 8193 bytes, at most 8192");
  // Exactly 8192 bytes still passes, so the limit itself is allowed. This is the first of the two
  // facade calls counted at the end.
  EXPECT_TRUE(Call("GetDetails", {std::string(kMaxShortArgBytes, 'x'), ""}).has_value());
  // 257 opening and 257 closing brackets: balanced, so depth is the one thing wrong with it.
  const std::string deep = std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
  EXPECT_EQ(Failure("SetDaemonSettings", {deep}), "argument 1 nested too deeply: more than 256 levels");
  EXPECT_EQ(Failure("InstallBatch", {deep, "nix"}), "argument 1 nested too deeply: more than 256 levels");
  // Two names of 8192 bytes with their quotes, comma and brackets come to 16391 bytes. That is
  // over the short limit but allowed for a JSON argument.
  const std::string many = "[\"" + std::string(kMaxShortArgBytes, 'a') + "\"," + "\"" +
                           std::string(kMaxShortArgBytes, 'b') + "\"]";
  EXPECT_TRUE(Call("AcceptNixLicense", {many}).has_value()) << "a long list of short names is fine";
  // The argument as a whole is within its limit, but one name inside it is 8193 bytes. That can be
  // seen only after decoding, so the text speaks of a package name and not of an argument number.
  EXPECT_EQ(Failure("AcceptNixLicense", {"[\"" + std::string(kMaxShortArgBytes + 1, 'a') + "\"]"}),
            "package name too long: 8193 bytes, at most 8192");
  // The accepted GetDetails and AcceptNixLicense calls; the refused ones left no record.
  EXPECT_EQ(store_.Calls().size(), 2u);
}

TEST_F(StoreMembersTest, FacadeWorkIsNeverCancellable) {
  for (const MemberInfo& m : StoreMemberTable()) {
    // "[]" serves as plain text and as an empty list. Members that want an object, such as
    // SetDaemonSettings, refuse it and do not reach the facade, so results are ignored.
    std::vector<std::string> args(m.in_signature.size(), "[]");
    (void)Call(std::string(m.name), args);
  }
  // Without any recorded call the loop below would pass without checking anything.
  ASSERT_FALSE(store_.Calls().empty());
  for (const std::string& c : store_.Calls()) EXPECT_THAT(c, ::testing::Not(HasSubstr("cancellable")));
}

}  // namespace
}  // namespace user
