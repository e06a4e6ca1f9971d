// The TOML text of a document, written here rather than by the library: its
// writer leaves keys bare that hold quotes, blanks or control characters
// ("[app.it's]"), which no reader accepts back. Keys are bare only when they
// are made of letters, digits, "_" and "-" alone; everything else is a
// double-quoted string with escapes.
#include <cstdio>
#include <sstream>

#include "internal/adapter/config/toml_view.h"

namespace config {
namespace {

bool IsBareKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool bare = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!bare) return false;
  }
  return true;
}

// A basic string: quotes, backslashes and control characters escaped; other
// characters, UTF-8 included, as they are.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escape;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string Key(std::string_view key) { return IsBareKey(key) ? std::string(key) : Quoted(key); }

void WriteValue(std::ostringstream& out, const toml::node& node) {
  if (const auto* text = node.as_string()) {
    out << Quoted(text->get());
  } else if (const auto* flag = node.as_boolean()) {
    out << (flag->get() ? "true" : "false");
  } else if (const auto* number = node.as_integer()) {
    out << number->get();
  } else if (const auto* array = node.as_array()) {
    out << "[";
    for (std::size_t i = 0; i < array->size(); ++i) {
      out << (i == 0 ? " " : ", ");
      WriteValue(out, *array->get(i));
    }
    out << (array->empty() ? "]" : " ]");
  } else if (const auto* table = node.as_table()) {  // inline, inside an array
    out << "{";
    bool first = true;
    for (const auto& [key, value] : *table) {
      out << (first ? " " : ", ") << Key(key.str()) << " = ";
      WriteValue(out, value);
      first = false;
    }
    out << (first ? "}" : " }");
  } else {
    out << toml::toml_formatter(node);  // dates, times and floats: the library's form
  }
}

// The table's own keys, then a header and the body of each sub-table. A
// table that holds only sub-tables needs no header of its own.
void WriteTable(std::ostringstream& out, const toml::table& table, const std::string& path) {
  for (const auto& [key, node] : table) {
    if (node.is_table()) continue;
    out << Key(key.str()) << " = ";
    WriteValue(out, node);
    out << '\n';
  }
  for (const auto& [key, node] : table) {
    const toml::table* sub = node.as_table();
    if (sub == nullptr) continue;
    const std::string sub_path = path.empty() ? Key(key.str()) : path + "." + Key(key.str());
    bool has_values = sub->empty();
    for (const auto& [k, v] : *sub) has_values = has_values || !v.is_table();
    if (has_values) out << "\n[" << sub_path << "]\n";
    WriteTable(out, *sub, sub_path);
  }
}

}  // namespace

std::string FormatToml(const toml::table& root) {
  std::ostringstream out;
  WriteTable(out, root, "");
  return out.str();
}

}  // namespace config
