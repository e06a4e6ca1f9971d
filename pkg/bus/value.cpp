/*
 * Implements comparison, type signatures, string-list conversion and the text form of D-Bus
 * values. Signature and Write both visit the variant held by a Value and recurse into containers.
 * Array and Dict take their signature from their stored type strings, not from their contents, so
 * code that fills one must keep the two in step.
 */
#include "pkg/bus/value.h"

#include <sstream>

namespace bus {

// Defined here because Value is still an incomplete type where the header declares Variant.
Variant::Variant(Value inner) : inner_(std::make_shared<const Value>(std::move(inner))) {}

// A linear scan in which keys that are not std::string, ObjectPath included, are skipped. The
// result points into entries, so changing that vector can invalidate it.
const Value* Dict::Find(std::string_view key) const {
  for (const auto& [k, v] : entries) {
    const std::string* text = k.Get<std::string>();
    if (text != nullptr && *text == key) return &v;
  }
  return nullptr;
}

// The element type counts too: an empty array of "s" differs from an empty array of "u".
bool operator==(const Array& a, const Array& b) { return a.element_type == b.element_type && a.items == b.items; }
// Entries are compared in sequence, so the same pairs in another order are unequal.
bool operator==(const Dict& a, const Dict& b) {
  return a.key_type == b.key_type && a.value_type == b.value_type && a.entries == b.entries;
}
bool operator==(const Struct& a, const Struct& b) { return a.fields == b.fields; }
// Compares the held values, not the shared pointers, so variants built separately can be equal.
bool operator==(const Variant& a, const Variant& b) { return a.inner() == b.inner(); }

namespace {

// Merges several lambdas into one callable, so std::visit picks the branch by overload resolution.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace

// A struct of two bools and a Dict of "s" to "s" gives "(" + "b" + "b" + "a{ss}" + ")", that is
// "(bba{ss})". A variant is "v" whatever it holds. The explicit return types are needed because
// std::visit requires every branch to return the same type.
std::string Value::Signature() const {
  return std::visit(Overloaded{
                        [](bool) -> std::string { return "b"; },
                        [](uint8_t) -> std::string { return "y"; },
                        [](int16_t) -> std::string { return "n"; },
                        [](uint16_t) -> std::string { return "q"; },
                        [](int32_t) -> std::string { return "i"; },
                        [](uint32_t) -> std::string { return "u"; },
                        [](int64_t) -> std::string { return "x"; },
                        [](uint64_t) -> std::string { return "t"; },
                        [](double) -> std::string { return "d"; },
                        [](const std::string&) -> std::string { return "s"; },
                        [](const ObjectPath&) -> std::string { return "o"; },
                        [](const TypeSignature&) -> std::string { return "g"; },
                        [](const Array& a) { return "a" + a.element_type; },
                        [](const Dict& d) { return "a{" + d.key_type + d.value_type + "}"; },
                        [](const Struct& s) { return "(" + SignatureOf(s.fields) + ")"; },
                        [](const Variant&) -> std::string { return "v"; },
                    },
                    storage_);
}

Value StringArray(std::vector<std::string> items) {
  Array a{"s", {}};
  a.items.reserve(items.size());
  for (auto& s : items) a.items.emplace_back(std::move(s));
  return Value(std::move(a));
}

// An empty "as" gives an empty list, not nullopt.
std::optional<std::vector<std::string>> ToStrings(const Value& v) {
  const Array* a = v.Get<Array>();
  if (a == nullptr || a->element_type != "s") return std::nullopt;
  std::vector<std::string> out;
  out.reserve(a->items.size());
  for (const Value& item : a->items) {
    const std::string* s = item.Get<std::string>();
    // Catches an Array whose items contradict its declared element type.
    if (s == nullptr) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

std::string SignatureOf(const std::vector<Value>& values) {
  std::string sig;
  for (const Value& v : values) sig += v.Signature();
  return sig;
}

namespace {

// Escapes quotes, backslashes and newlines so that a string stays on one line; other control
// characters are written raw.
void Quote(std::ostream& os, const std::string& s) {
  os << '"';
  for (char c : s) {
    if (c == '"' || c == '\\') {
      os << '\\' << c;
    } else if (c == '\n') {
      os << "\\n";
    } else {
      os << c;
    }
  }
  os << '"';
}

// The uint8_t branch casts because a stream would print the byte as a character: 65 would appear
// as A. The generic branch takes the remaining numbers, while bool and uint8_t keep their own,
// since a non-template overload wins a tie. Number types are not shown, so int32_t 7 and uint32_t
// 7 both print 7.
void Write(std::ostream& os, const Value& v) {
  std::visit(Overloaded{
                 [&](bool b) { os << (b ? "true" : "false"); },
                 [&](uint8_t n) { os << static_cast<unsigned>(n); },
                 [&](auto n) -> std::enable_if_t<std::is_arithmetic_v<decltype(n)>> { os << n; },
                 [&](const std::string& s) { Quote(os, s); },
                 [&](const ObjectPath& p) { os << "objpath " << p.path; },
                 [&](const TypeSignature& g) { os << "signature " << g.text; },
                 [&](const Array& a) {
                   os << '[';
                   for (size_t i = 0; i < a.items.size(); ++i) {
                     if (i > 0) os << ", ";
                     Write(os, a.items[i]);
                   }
                   os << ']';
                 },
                 [&](const Dict& d) {
                   os << '{';
                   for (size_t i = 0; i < d.entries.size(); ++i) {
                     if (i > 0) os << ", ";
                     Write(os, d.entries[i].first);
                     os << ": ";
                     Write(os, d.entries[i].second);
                   }
                   os << '}';
                 },
                 [&](const Struct& s) {
                   os << '(';
                   for (size_t i = 0; i < s.fields.size(); ++i) {
                     if (i > 0) os << ", ";
                     Write(os, s.fields[i]);
                   }
                   os << ')';
                 },
                 [&](const Variant& var) {
                   os << '<';
                   Write(os, var.inner());
                   os << '>';
                 },
             },
             v.storage());
}

}  // namespace

// A fresh stream has default formatting, so doubles keep six significant digits: 1.23456789 prints
// as 1.23457.
std::string ToText(const Value& v) {
  std::ostringstream os;
  Write(os, v);
  return os.str();
}

// Uses the caller's stream settings, so a precision or hex flag set there changes how numbers
// appear.
std::ostream& operator<<(std::ostream& os, const Value& v) {
  Write(os, v);
  return os;
}

}  // namespace bus
