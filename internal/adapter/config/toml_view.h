// Typed reading of a parsed TOML document that tells an absent key from one of
// the wrong type, and the parse and format steps around it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/config/toml_library.h"
#include "pkg/base/error.h"

namespace config {

// The document in `text`; a syntax error names its line and column. The text
// passes GuardToml (toml_guard.h) before the library sees it.
base::Result<toml::table> ParseToml(std::string_view text);

// The TOML text of `root` (toml_format.cpp), which ParseToml reads back to the
// same document. Every text in it must be valid UTF-8.
std::string FormatToml(const toml::table& root);

// A table of a parsed document, possibly absent, with its dotted name for
// messages. An absent table answers every look-up with "absent".
class TableView {
 public:
  explicit TableView(const toml::table* table, std::string name = "");

  bool present() const { return table_ != nullptr; }
  const toml::table* table() const { return table_; }

  // Each look-up gives nothing for an absent key and fails for a key of
  // another type: `line 3: "poller.notify" is a string, want a boolean`.
  base::Result<TableView> Table(std::string_view key) const;
  base::Result<std::optional<bool>> Bool(std::string_view key) const;
  base::Result<std::optional<std::string>> String(std::string_view key) const;
  base::Result<std::optional<int64_t>> Integer(std::string_view key) const;
  base::Result<std::optional<std::vector<std::string>>> StringList(std::string_view key) const;

 private:
  const toml::node* Find(std::string_view key) const;
  std::string NameOf(std::string_view key) const;
  base::Error WrongType(std::string_view key, const toml::node& node, std::string_view want) const;

  const toml::table* table_;
  std::string name_;
};

}  // namespace config
