// The daemon settings file "store.toml": layering over the built-in defaults,
// and the writer.
#include <filesystem>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/adapter/config/files.h"
#include "internal/adapter/config/layering.h"
#include "internal/adapter/config/read_file.h"
#include "internal/adapter/config/toml_view.h"
#include "internal/platform/atomic_file.h"
#include "pkg/base/utf8.h"

namespace config {
namespace {

using storeapi::DaemonSettings;

using TextField = std::string& (*)(DaemonSettings&);
using BoolField = bool& (*)(DaemonSettings&);
using ListField = std::vector<std::string>& (*)(DaemonSettings&);

// One key of the file. Texts count only when not empty; booleans whenever
// present (false overrides a lower true, so the writer always writes them);
// lists whenever present (an empty list replaces the lower one).
struct SettingsKey {
  // These names are looked up as written: a row with "backend", "nix" and "allow-unfree" stands
  // for the key allow-unfree in [backend.nix].
  std::string_view table;
  std::string_view subtable;  // empty for keys directly in `table`
  std::string_view key;
  // The accessor type held here decides which TOML type is read and written. It returns a
  // reference, so the same row serves Overlay, which assigns through it, and EncodeDaemonSettings,
  // which reads through it.
  std::variant<TextField, BoolField, ListField> field;
};

// clang-format off
const SettingsKey kSettingsKeys[] = {
  {"poller", "", "interval", [](DaemonSettings& s) -> std::string& { return s.Poller.Interval; }},
  {"poller", "", "notify", [](DaemonSettings& s) -> bool& { return s.Poller.Notify; }},
  {"updates", "", "auto", [](DaemonSettings& s) -> bool& { return s.Updates.Auto; }},
  {"updates", "", "cron", [](DaemonSettings& s) -> std::string& { return s.Updates.Cron; }},
  {"os", "", "check", [](DaemonSettings& s) -> bool& { return s.OS.Check; }},
  {"os", "", "auto", [](DaemonSettings& s) -> bool& { return s.OS.Auto; }},
  {"backend", "nix", "allow-unfree", [](DaemonSettings& s) -> bool& { return s.Backend.Nix.AllowUnfree; }},
  {"backend", "nix", "allow-broken", [](DaemonSettings& s) -> bool& { return s.Backend.Nix.AllowBroken; }},
  {"backend", "nix", "allow-insecure", [](DaemonSettings& s) -> bool& { return s.Backend.Nix.AllowInsecure; }},
  {"backend", "nix", "accept-license",
   [](DaemonSettings& s) -> std::vector<std::string>& { return s.Backend.Nix.AcceptLicense; }},
  {"backend", "nix", "show-developer-packages",
   [](DaemonSettings& s) -> bool& { return s.Backend.Nix.ShowDeveloperPackages; }},
  {"backend", "brew", "no-auto-update", [](DaemonSettings& s) -> bool& { return s.Backend.Brew.NoAutoUpdate; }},
  {"backend", "brew", "no-analytics", [](DaemonSettings& s) -> bool& { return s.Backend.Brew.NoAnalytics; }},
  {"backend", "brew", "no-install-cleanup",
   [](DaemonSettings& s) -> bool& { return s.Backend.Brew.NoInstallCleanup; }},
  {"sources", "", "disabled", [](DaemonSettings& s) -> std::vector<std::string>& { return s.Sources.Disabled; }},
};
// clang-format on

// The table that holds `key`, absent when the file has none.
base::Result<TableView> TableOf(const TableView& root, const SettingsKey& key) {
  // A failed lookup returns here as well, so its error reaches the caller before the subtable is
  // tried.
  base::Result<TableView> table = root.Table(key.table);
  if (!table || key.subtable.empty()) return table;
  return table->Table(key.subtable);
}

// Lays one key of the file over `settings`.
base::Result<void> Overlay(const TableView& table, const SettingsKey& key, DaemonSettings& settings) {
  // The visitor is instantiated once per accessor type. The branches must be `if constexpr`,
  // because each assigns a different type and would not compile for the other accessors.
  return std::visit(
      [&](auto field) -> base::Result<void> {
        using Field = decltype(field);
        if constexpr (std::is_same_v<Field, TextField>) {
          base::Result<std::optional<std::string>> text = table.String(key.key);
          if (!text) return base::Fail(text.error());
          // The outer result says whether the read worked, the inner optional whether the key is
          // there. With `interval = ""` both hold, yet the lower interval stays.
          if (*text && !(*text)->empty()) field(settings) = std::move(**text);
        } else if constexpr (std::is_same_v<Field, BoolField>) {
          base::Result<std::optional<bool>> flag = table.Bool(key.key);
          if (!flag) return base::Fail(flag.error());
          // `*flag` asks for presence and `**flag` is the value; testing the value instead would
          // lose a written false.
          if (*flag) field(settings) = **flag;
        } else {
          base::Result<std::optional<std::vector<std::string>>> list = table.StringList(key.key);
          if (!list) return base::Fail(list.error());
          // `disabled = []` arrives as an optional holding an empty list, so it passes this test
          // and clears the lower list.
          if (*list) field(settings) = std::move(**list);
        }
        return base::Ok();
      },
      key.field);
}

// `settings` with the document laid over it; nothing changes on failure.
base::Result<void> OverlayDocument(const toml::table& document, DaemonSettings& settings) {
  // The rows are laid over a copy, because a late row can fail after earlier ones were applied. If
  // sources.disabled has the wrong type, an interval already taken from the same file is dropped
  // with the copy, and LoadLayered still returns the layer below whole.
  DaemonSettings merged = settings;
  TableView root(&document);
  // The rows drive the lookup, not the document, so a key without a row here is neither applied
  // nor refused. A new setting needs a row to be loaded and saved.
  for (const SettingsKey& key : kSettingsKeys) {
    base::Result<TableView> table = TableOf(root, key);
    if (!table) return base::Fail(table.error());
    if (!table->present()) continue;
    if (auto laid = Overlay(*table, key, merged); !laid) return laid;
  }
  settings = std::move(merged);
  return base::Ok();
}

// The table for `key` in the document being written, created on first use.
toml::table& WritableTableOf(toml::table& root, const SettingsKey& key) {
  // emplace inserts only when the name is missing and otherwise yields the existing entry, so the
  // rows for allow-unfree and allow-broken fill one [backend.nix] table. as_table() would give
  // null for an entry that is not a table; no row may therefore use a name as a key where another
  // uses it as a table.
  auto* table = root.emplace<toml::table>(key.table).first->second.as_table();
  if (key.subtable.empty()) return *table;
  return *table->emplace<toml::table>(key.subtable).first->second.as_table();
}

base::Error InvalidText(const SettingsKey& key) {
  // Gives the dotted name, for instance "updates.cron" without a subtable and
  // "backend.nix.accept-license" with one.
  std::string name = std::string(key.table) + "." + (key.subtable.empty() ? "" : std::string(key.subtable) + ".") +
                     std::string(key.key);
  return base::Error("invalid UTF-8 in " + name);
}

// Every boolean; texts and lists only when not empty.
base::Result<std::string> EncodeDaemonSettings(DaemonSettings settings) {
  // The record is taken by value because the accessors need a DaemonSettings they could modify;
  // the caller's record stays untouched.
  toml::table root;
  for (const SettingsKey& key : kSettingsKeys) {
    if (auto field = std::get_if<BoolField>(&key.field)) {
      WritableTableOf(root, key).insert_or_assign(key.key, (*field)(settings));
    } else if (auto field = std::get_if<TextField>(&key.field)) {
      const std::string& text = (*field)(settings);
      // Skipping comes before WritableTableOf, so an empty text does not create a table. Overlay
      // ignores empty texts too, so writing one would have no effect on loading.
      if (text.empty()) continue;
      if (!base::IsValidUTF8(text)) return base::Fail(InvalidText(key));
      WritableTableOf(root, key).insert_or_assign(key.key, text);
    } else if (auto field = std::get_if<ListField>(&key.field)) {
      const std::vector<std::string>& list = (*field)(settings);
      if (list.empty()) continue;
      toml::array array;
      for (const std::string& item : list) {
        // One bad item fails the whole encoding; the error names the list's key, not the item.
        if (!base::IsValidUTF8(item)) return base::Fail(InvalidText(key));
        array.push_back(item);
      }
      WritableTableOf(root, key).insert_or_assign(key.key, std::move(array));
    }
  }
  return FormatToml(root);
}

}  // namespace

// LoadLayered calls this for the system file and then, for the user scope, for the user's file;
// the signature has to fit its `merge(path, value)` call.
base::Result<void> MergeDaemonFile(const std::string& path, DaemonSettings& settings) {
  return MergeTomlFile(path, settings, [](const toml::table& document, DaemonSettings& s) { return OverlayDocument(document, s); });
}

Loaded<DaemonSettings> Files::LoadDaemonSettings(const storeapi::Scope& scope) const {
  // The optional says whether this scope has a user file at all, the result inside whether its
  // path could be found. When the path fails, the caller gets that error together with the
  // defaults and the system layer.
  std::optional<base::Result<std::string>> user_path;
  if (scope == storeapi::kScopeUser) user_path = UserDaemonSettingsPath();
  return LoadLayered(storeapi::DefaultDaemonSettings(), MergeDaemonFile, SystemPath(kDaemonSettingsFile), user_path);
}

// Encoding finishes before the file is touched, so a text that cannot be encoded leaves the
// existing file as it was. The new content comes from the record alone; nothing of the old file is
// merged in.
base::Result<void> Files::SaveDaemonSettings(const storeapi::Scope& scope, const DaemonSettings& settings) const {
  base::Result<std::string> path = DaemonSettingsPath(scope);
  if (!path) return base::Fail(path.error());
  std::string dir = std::filesystem::path(*path).parent_path().string();
  if (auto made = platform::MakeDirectories(dir, 0755); !made) {
    return base::Fail(base::Wrap("mkdir " + dir, made.error()));
  }
  base::Result<std::string> text = EncodeDaemonSettings(settings);
  // This step can turn a good text into a failure, so the check and the wrap below cover both it
  // and the encoding.
  if (text) text = WithinReadLimit(std::move(*text));
  if (!text) return base::Fail(base::Wrap("marshal daemon settings", text.error()));
  return platform::WriteFileAtomic(*path, *text, 0644, platform::ExistingFile::kKeepModeAndOwner);
}

}  // namespace config
