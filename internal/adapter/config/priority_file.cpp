// One priority file "priority.toml", read as written and written whole:
//
//   allow_user_override = true
//   [default]
//   order = ["flatpak", "nix"]
//   [category.gui]
//   order = ["flatpak"]
//   [app."org.gnome.Maps"]
//   order = ["nix"]
#include <filesystem>

#include "internal/adapter/config/files.h"
#include "internal/adapter/config/read_file.h"
#include "internal/adapter/config/toml_view.h"
#include "internal/platform/atomic_file.h"
#include "pkg/base/utf8.h"

namespace config {
namespace {

using storeapi::Priority;
using storeapi::PriorityRule;
using storeapi::RuleMap;

// A table without "order" gives a rule whose Order is unset, while `order = []` gives one holding
// an empty list. The two compare as different, and EncodeRule keeps them apart.
base::Result<PriorityRule> DecodeRule(const TableView& table) {
  base::Result<std::optional<std::vector<std::string>>> order = table.StringList("order");
  if (!order) return base::Fail(order.error());
  return PriorityRule{std::move(*order)};
}

// The rules of the table `key`, one sub-table per name; absent when the file
// has no such table.
base::Result<std::optional<RuleMap>> DecodeRules(const TableView& root, std::string_view key) {
  base::Result<TableView> rules = root.Table(key);
  if (!rules) return base::Fail(rules.error());
  // No table leaves the map unset; a bare `[app]` gives a map that is set but empty.
  if (!rules->present()) return std::nullopt;
  RuleMap map;
  for (const auto& [name, node] : *rules->table()) {
    // The entry is fetched again by name so that TableView checks its type and reports its full
    // name, as in "app.org.x" for an entry that holds an array.
    base::Result<TableView> table = rules->Table(name.str());
    if (!table) return base::Fail(table.error());
    base::Result<PriorityRule> rule = DecodeRule(*table);
    if (!rule) return base::Fail(rule.error());
    // The name is copied because the map outlives the parsed document it points into.
    map.emplace(std::string(name.str()), std::move(*rule));
  }
  return map;
}

// The first failure returns at once, so a caller gets a complete record or an error, not a partly
// filled one.
base::Result<Priority> DecodePriority(const toml::table& document) {
  TableView root(&document);
  Priority priority;
  base::Result<std::optional<bool>> allow = root.Bool("allow_user_override");
  if (!allow) return base::Fail(allow.error());
  // A file without this key forbids user overrides. That differs from having no file, where
  // LoadSystem returns the built-in priority instead.
  priority.AllowUserOverride = allow->value_or(false);

  base::Result<TableView> default_table = root.Table("default");
  if (!default_table) return base::Fail(default_table.error());
  // There is no presence check here: a missing [default] decodes like an empty one, to a rule
  // without an order.
  base::Result<PriorityRule> default_rule = DecodeRule(*default_table);
  if (!default_rule) return base::Fail(default_rule.error());
  priority.Default = std::move(*default_rule);

  base::Result<std::optional<RuleMap>> category = DecodeRules(root, "category");
  if (!category) return base::Fail(category.error());
  priority.Category = std::move(*category);
  base::Result<std::optional<RuleMap>> app = DecodeRules(root, "app");
  if (!app) return base::Fail(app.error());
  priority.App = std::move(*app);
  return priority;
}

base::Result<toml::table> EncodeRule(const PriorityRule& rule) {
  toml::table table;
  // The empty table is still returned, so a named rule without an order is written as a bare table
  // such as [category.cli] and its name survives reading back.
  if (!rule.Order) return table;
  toml::array order;
  for (const std::string& backend : *rule.Order) {
    if (!base::IsValidUTF8(backend)) return base::Fail("invalid UTF-8 in a backend name");
    order.push_back(backend);
  }
  table.insert("order", std::move(order));
  return table;
}

base::Result<toml::table> EncodeRules(const RuleMap& rules) {
  toml::table table;
  for (const auto& [name, rule] : rules) {
    // Names and backend names are checked before insertion, so a single bad one fails the whole
    // encoding and nothing is written.
    if (!base::IsValidUTF8(name)) return base::Fail("invalid UTF-8 in a rule name");
    base::Result<toml::table> encoded = EncodeRule(rule);
    if (!encoded) return base::Fail(encoded.error());
    table.insert(name, std::move(*encoded));
  }
  return table;
}

// "allow_user_override" always, and every rule the record holds.
base::Result<std::string> EncodePriority(const Priority& priority) {
  toml::table root;
  root.insert("allow_user_override", priority.AllowUserOverride);
  // Leaving the table out when there is no order loses nothing, since DecodePriority reads both
  // forms alike.
  if (priority.Default.Order) {
    base::Result<toml::table> rule = EncodeRule(priority.Default);
    if (!rule) return base::Fail(rule.error());
    root.insert("default", std::move(*rule));
  }
  // The pairs hold pointers to avoid copying the maps: `*rules` is the optional and `**rules` the
  // map. An unset map writes no table, an empty one writes an empty table, matching DecodeRules.
  for (const auto& [key, rules] : {std::pair{"category", &priority.Category}, std::pair{"app", &priority.App}}) {
    if (!*rules) continue;
    base::Result<toml::table> table = EncodeRules(**rules);
    if (!table) return base::Fail(table.error());
    root.insert(key, std::move(*table));
  }
  return FormatToml(root);
}

}  // namespace

base::Result<Priority> LoadFile(const std::string& path) {
  base::Result<std::optional<toml::table>> document = ReadTomlFile(path, "unmarshal");
  if (!document) return base::Fail(document.error());
  // Unlike MergeTomlFile, this reports a missing file as a failure, because the callers differ in
  // what they put in its place. Wrapping keeps ErrNotExist as the cause that Is() finds.
  if (!*document) return base::Fail(base::Wrap("open " + path, ErrNotExist));
  base::Result<Priority> priority = DecodePriority(**document);
  if (!priority) return base::Fail(base::Wrap("unmarshal " + path, priority.error()));
  return priority;
}

// The directory is made first, then the text is built completely, and only then is the file
// replaced; an encoding failure leaves the old file in place.
base::Result<void> SaveFile(const std::string& path, const Priority& priority) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (auto made = platform::MakeDirectories(dir, 0755); !made) {
    return base::Fail(base::Wrap("mkdir " + dir, made.error()));
  }
  base::Result<std::string> text = EncodePriority(priority);
  if (text) text = WithinReadLimit(std::move(*text));
  if (!text) return base::Fail(base::Wrap("marshal toml", text.error()));
  return platform::WriteFileAtomic(path, *text, 0644, platform::ExistingFile::kKeepModeAndOwner);
}

}  // namespace config
