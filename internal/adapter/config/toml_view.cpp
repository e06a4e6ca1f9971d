/*
 * Turns TOML text into a table and reads typed values out of it. ParseToml runs the guard and, if
 * that passes, the library; the caller keeps the resulting table and wraps it in a TableView. Each
 * look-up finds the node, answers an absent key with success and an empty result, and reports a
 * node of another type with its line and dotted name. A view holds a bare pointer into the table,
 * so the table must outlive the view and every view taken from it, and must not be changed
 * meanwhile.
 */
#include "internal/adapter/config/toml_view.h"

#include "internal/adapter/config/toml_guard.h"

#include "pkg/base/quote.h"

namespace config {
namespace {

// The names carry their article because they are placed straight into messages such as "is a
// string, want a boolean". They are literals, so the returned view never dangles.
std::string_view TypeName(toml::node_type type) {
  switch (type) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

}  // namespace

base::Result<toml::table> ParseToml(std::string_view text) {
  if (auto guarded = GuardToml(text); !guarded) return base::Fail(guarded.error());
  return ParseWithLibrary(text);
}

TableView::TableView(const toml::table* table, std::string name) : table_(table), name_(std::move(name)) {}

// A null table is treated like an empty one, which lets the look-ups work on an absent table
// without a check of their own.
const toml::node* TableView::Find(std::string_view key) const {
  return table_ == nullptr ? nullptr : table_->get(key);
}

// The root view has an empty name, so "poller" stays "poller"; looking up "notify" in that table's
// view then gives "poller.notify".
std::string TableView::NameOf(std::string_view key) const {
  return name_.empty() ? std::string(key) : name_ + "." + std::string(key);
}

base::Error TableView::WrongType(std::string_view key, const toml::node& node, std::string_view want) const {
  return base::Error("line " + std::to_string(node.source().begin.line) + ": " + base::Quote(NameOf(key)) + " is " +
                     std::string(TypeName(node.type())) + ", want " + std::string(want));
}

base::Result<TableView> TableView::Table(std::string_view key) const {
  const toml::node* node = Find(key);
  // An absent table is no error: the view returned has no table but keeps the name, so look-ups
  // can be chained and simply find nothing.
  if (node == nullptr) return TableView(nullptr, NameOf(key));
  if (!node->is_table()) return base::Fail(WrongType(key, *node, "a table"));
  return TableView(node->as_table(), NameOf(key));
}

base::Result<std::optional<bool>> TableView::Bool(std::string_view key) const {
  const toml::node* node = Find(key);
  // This is a success that holds an empty optional. Callers must test the Result for an error
  // first and then the optional, and for a boolean only then the value, or an absent key is
  // mistaken for false.
  if (node == nullptr) return std::nullopt;
  // value_exact: no conversion from other types, so only a real boolean counts.
  std::optional<bool> value = node->value_exact<bool>();
  if (!value) return base::Fail(WrongType(key, *node, "a boolean"));
  return value;
}

base::Result<std::optional<std::string>> TableView::String(std::string_view key) const {
  const toml::node* node = Find(key);
  if (node == nullptr) return std::nullopt;
  std::optional<std::string> value = node->value_exact<std::string>();
  if (!value) return base::Fail(WrongType(key, *node, "a string"));
  return value;
}

base::Result<std::optional<int64_t>> TableView::Integer(std::string_view key) const {
  const toml::node* node = Find(key);
  if (node == nullptr) return std::nullopt;
  // The exact read also refuses a float with a whole value: 1.0 is an error here, not 1.
  std::optional<int64_t> value = node->value_exact<int64_t>();
  if (!value) return base::Fail(WrongType(key, *node, "an integer"));
  return value;
}

// An empty array gives an empty list, which differs from the nullopt of an absent key. One element
// of another type fails the whole list.
base::Result<std::optional<std::vector<std::string>>> TableView::StringList(std::string_view key) const {
  const toml::node* node = Find(key);
  if (node == nullptr) return std::nullopt;
  const toml::array* array = node->as_array();
  if (array == nullptr) return base::Fail(WrongType(key, *node, "an array of strings"));
  std::vector<std::string> items;
  items.reserve(array->size());
  for (const toml::node& element : *array) {
    std::optional<std::string> item = element.value_exact<std::string>();
    if (!item) {
      // The line is the element's own, which in an array spread over several lines can differ from
      // the line of the key.
      return base::Fail(base::Error("line " + std::to_string(element.source().begin.line) + ": " +
                                    base::Quote(NameOf(key)) + " holds " + std::string(TypeName(element.type())) +
                                    ", want an array of strings"));
    }
    items.push_back(std::move(*item));
  }
  return items;
}

}  // namespace config
