/*
 * Checks how priority rules are resolved and merged, what the built-in defaults are, and how a
 * licence failure reads and travels. The priority tests build Priority values by hand or start
 * from DefaultPriority(), then compare the resolved order or the merged maps. Merge is looked at
 * both directly and through ResolveOrder, because an emptied rule shows its effect only when an
 * order is asked for. The tests share no state, so each can run alone.
 */
#include "pkg/storeapi/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace storeapi {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The list is present even when `order` is empty. Rule({}) and PriorityRule{} therefore compare
// unequal, although Empty() is true for both; tests that mean "absent" must use PriorityRule{}.
PriorityRule Rule(std::vector<Backend> order) { return PriorityRule{std::move(order)}; }

// --- ResolveOrder -----------------------------------------------------------------

TEST(ResolveOrderTest, AppRuleThenCategoryRuleThenDefault) {
  Priority p;
  p.Default = Rule({"flatpak", "nix"});
  p.Category = RuleMap{{"cli", Rule({"nix", "brew"})}};
  p.App = RuleMap{{"org.app", Rule({"appimage"})}};

  // Both an app rule and a category rule match here. The app rule replaces the category's order
  // outright: "nix" and "brew" are not appended after "appimage".
  EXPECT_THAT(p.ResolveOrder("org.app", "cli"), ElementsAre("appimage"));
  EXPECT_THAT(p.ResolveOrder("other", "cli"), ElementsAre("nix", "brew"));
  EXPECT_THAT(p.ResolveOrder("other", "gui"), ElementsAre("flatpak", "nix"));
}

TEST(ResolveOrderTest, EmptyAppRuleFallsThroughToCategory) {
  Priority p;
  p.Default = Rule({"flatpak"});
  p.Category = RuleMap{{"cli", Rule({"nix"})}};
  // The two shapes of an empty rule: a present list without items, and no list at all. Finding an
  // entry for the app is not enough to stop the search; the entry must also name a source.
  p.App = RuleMap{{"org.app", Rule({})}, {"org.absent", PriorityRule{}}};

  EXPECT_THAT(p.ResolveOrder("org.app", "cli"), ElementsAre("nix"));
  EXPECT_THAT(p.ResolveOrder("org.absent", "cli"), ElementsAre("nix"));
}

TEST(ResolveOrderTest, EmptyCategoryNeverLooksAtCategoryRules) {
  Priority p;
  p.Default = Rule({"flatpak"});
  // The key "" would match if an empty category were looked up like others, and the answer would
  // be "nix". Getting "flatpak" shows that the category step is skipped.
  p.Category = RuleMap{{"", Rule({"nix"})}};
  EXPECT_THAT(p.ResolveOrder("org.app", ""), ElementsAre("flatpak"));
}

TEST(ResolveOrderTest, NoRulesAtAllGivesEmptyOrder) {
  // Here the maps and the default list are absent, while empty_maps below has them present without
  // entries. Both must end in an empty vector.
  EXPECT_THAT(Priority{}.ResolveOrder("org.app", "gui"), IsEmpty());
  Priority empty_maps;
  empty_maps.Default = Rule({});
  empty_maps.Category = RuleMap{};
  empty_maps.App = RuleMap{};
  EXPECT_THAT(empty_maps.ResolveOrder("org.app", "gui"), IsEmpty());
}

TEST(ResolveOrderTest, EffectivePriorityAnswersOnItsPriorityPart) {
  EffectivePriority ep;
  // Assigning through the base reference fills the Priority part and leaves the two flags of
  // EffectivePriority alone. SystemOverride is then set to show that it has no say in the order.
  static_cast<Priority&>(ep) = DefaultPriority();
  ep.SystemOverride = true;
  EXPECT_THAT(ep.ResolveOrder("x", "windows"), ElementsAre("wine"));
}

TEST(ResolveOrderTest, DefaultPriorityRules) {
  const Priority p = DefaultPriority();
  EXPECT_TRUE(p.AllowUserOverride);
  EXPECT_THAT(p.ResolveOrder("org.app", ""), ElementsAre("flatpak", "nix", "brew", "distrobox"));
  EXPECT_THAT(p.ResolveOrder("org.app", "gui"), ElementsAre("flatpak", "distrobox"));
  EXPECT_THAT(p.ResolveOrder("org.app", "cli"), ElementsAre("nix", "brew", "distrobox"));
  EXPECT_THAT(p.ResolveOrder("org.app", "android"), ElementsAre("waydroid"));
  EXPECT_THAT(p.ResolveOrder("org.app", "windows"), ElementsAre("wine"));
  // "games" has no built-in rule, so it gets the same order as the empty category above.
  EXPECT_THAT(p.ResolveOrder("org.app", "games"), ElementsAre("flatpak", "nix", "brew", "distrobox"));
  ASSERT_TRUE(p.App.has_value());
  EXPECT_THAT(*p.App, IsEmpty());
}

// --- Merge --------------------------------------------------------------------------

TEST(MergeTest, EmptyOtherDefaultKeepsBaseDefault) {
  const Priority base = DefaultPriority();
  Priority other;
  other.Default = Rule({});
  EXPECT_EQ(base.Merge(other).Default, base.Default);
  // An absent default list counts the same as the empty one before it. A list with items replaces
  // the base's whole: the result is "nix" alone, with none of the base's sources kept behind it.
  other.Default = PriorityRule{};
  EXPECT_EQ(base.Merge(other).Default, base.Default);
  other.Default = Rule({"nix"});
  EXPECT_EQ(base.Merge(other).Default, Rule({"nix"}));
}

TEST(MergeTest, OverrideFlagIsAlwaysTheBases) {
  Priority base;
  base.AllowUserOverride = false;
  Priority other;
  other.AllowUserOverride = true;
  // Both directions are needed. Combining the flags with "and" would give false twice and with
  // "or" true twice; only taking the flag of the object Merge is called on gives false, then true.
  EXPECT_FALSE(base.Merge(other).AllowUserOverride);
  EXPECT_TRUE(other.Merge(base).AllowUserOverride);
}

TEST(MergeTest, OtherCategoryRulesReplaceEntriesEvenWhenEmpty) {
  const Priority base = DefaultPriority();
  Priority other;
  // One key the base already has, with an emptied rule, and one it lacks. Map entries are replaced
  // even by empty rules, unlike the default rule, where an empty one changes nothing.
  other.Category = RuleMap{{"cli", Rule({})}, {"games", Rule({"flatpak"})}};

  const Priority merged = base.Merge(other);
  ASSERT_TRUE(merged.Category.has_value());
  // The base's four categories (gui, cli, android, windows) plus the new "games"; "cli" is
  // replaced in place and adds nothing to the count.
  EXPECT_EQ(merged.Category->size(), 5u);
  EXPECT_EQ(merged.Category->at("cli"), Rule({}));
  EXPECT_EQ(merged.Category->at("gui"), base.Category->at("gui"));
  EXPECT_EQ(merged.Category->at("games"), Rule({"flatpak"}));
  // The emptied "cli" rule now falls through to the default order.
  EXPECT_THAT(merged.ResolveOrder("tool", "cli"), ElementsAre("flatpak", "nix", "brew", "distrobox"));
}

TEST(MergeTest, OtherWithoutRulesKeepsTheBaseMapsAsTheyAre) {
  Priority base;  // both maps absent
  Priority other;
  other.Category = RuleMap{};  // present but empty: counts as no rules
  const Priority merged = base.Merge(other);
  // An absent map must not become a present empty one, since only the absent one is written as
  // null.
  EXPECT_FALSE(merged.Category.has_value());
  EXPECT_FALSE(merged.App.has_value());

  const Priority defaults = DefaultPriority();
  const Priority kept = defaults.Merge(Priority{});
  EXPECT_EQ(kept.Category, defaults.Category);
  ASSERT_TRUE(kept.App.has_value());  // present and empty stays present
  EXPECT_THAT(*kept.App, IsEmpty());
}

TEST(MergeTest, AppRulesAreLaidOverAnAbsentBaseMap) {
  Priority base;
  Priority other;
  other.App = RuleMap{{"org.app", Rule({"nix"})}};
  // With no base map to lay the rules over, the merge has to create one. Category was absent on
  // both sides and stays so.
  const Priority merged = base.Merge(other);
  ASSERT_TRUE(merged.App.has_value());
  EXPECT_EQ(merged.App->at("org.app"), Rule({"nix"}));
  EXPECT_FALSE(merged.Category.has_value());
}

TEST(MergeTest, InputsAreUnchanged) {
  const Priority base = DefaultPriority();
  Priority other;
  other.Default = Rule({"brew"});
  other.Category = RuleMap{{"gui", Rule({"appimage"})}};
  other.App = RuleMap{{"org.app", Rule({"nix"})}};
  // Full copies taken before the merge. The defaulted comparison covers the flag, the default rule
  // and both maps, so a change to any of them shows.
  const Priority base_before = base;
  const Priority other_before = other;
  (void)base.Merge(other);
  EXPECT_EQ(base, base_before);
  EXPECT_EQ(other, other_before);
}

// --- Defaults -------------------------------------------------------------------------

TEST(DefaultDaemonSettingsTest, BuiltInValues) {
  const DaemonSettings s = DefaultDaemonSettings();
  EXPECT_EQ(s.Poller.Interval, "24h");
  EXPECT_TRUE(s.Poller.Notify);
  EXPECT_FALSE(s.Updates.Auto);
  EXPECT_EQ(s.Updates.Cron, "");
  EXPECT_TRUE(s.OS.Check);
  EXPECT_FALSE(s.OS.Auto);
  EXPECT_EQ(s.Backend.Nix, NixPolicy{});
  // The values follow the member order NoAutoUpdate, NoAnalytics, NoInstallCleanup. The outer
  // parentheses keep the preprocessor from splitting the macro argument at the commas inside the
  // braces.
  EXPECT_EQ(s.Backend.Brew, (BrewPolicy{true, true, true}));
  EXPECT_THAT(s.Sources.Disabled, IsEmpty());
}

// --- LicenseAcceptanceError ------------------------------------------------------------

TEST(LicenseAcceptanceErrorTest, Text) {
  // Without packages the text still ends in the colon and space; the separator ", " appears only
  // between names.
  EXPECT_EQ((LicenseAcceptanceError{"nix", {}}).Text(), "nix: license acceptance required for: ");
  EXPECT_EQ((LicenseAcceptanceError{"nix", {"vscode"}}).Text(), "nix: license acceptance required for: vscode");
  EXPECT_EQ((LicenseAcceptanceError{"nix", {"vscode", "steam"}}).Text(),
            "nix: license acceptance required for: vscode, steam");
}

TEST(LicenseAcceptanceErrorTest, RecognisedThroughWrappings) {
  const LicenseAcceptanceError original{"nix", {"vscode", "steam"}};
  // Each Wrap puts its own text in front, so the outermost step reads first, while the payload
  // stays reachable through both layers.
  const base::Error wrapped = base::Wrap("install", base::Wrap("nix profile add", original.ToError()));
  EXPECT_EQ(wrapped.Text(), "install: nix profile add: nix: license acceptance required for: vscode, steam");
  const auto* found = wrapped.As<LicenseAcceptanceError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Backend, "nix");
  EXPECT_THAT(found->Packages, ElementsAre("vscode", "steam"));

  // Wrapping an error that carries no such payload yields null, so callers can use As to tell a
  // licence failure from others.
  EXPECT_EQ(base::Wrap("x", base::Error("other")).As<LicenseAcceptanceError>(), nullptr);
}

}  // namespace
}  // namespace storeapi
