// The values that travel in D-Bus message bodies.
//
// A Value is one complete D-Bus value: a basic type (y b n q i u x t d s o g),
// an array, a dictionary (an array of dict entries), a structure or a variant.
// Containers carry their element types, so an empty array still has a
// signature. Unix file descriptors (h) are not supported.
//
//   Value("text")                          s
//   Value(uint32_t{7})                     u
//   StringArray({"default", "Open"})       as
//   Value(Dict{"s", "v", {{Value("desktop-entry"), Value(Variant(Value("x")))}}})   a{sv}
//   Value(Struct{{Value("system-bus-name"), details}})                          (sa{sv})
//
// Reading: v.Get<std::string>() is a pointer to the text or nullptr when the
// value holds another type; v.GetOr<double>(0) gives a fallback instead.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace bus {

class Value;

// D-Bus object path (type o).
struct ObjectPath {
  std::string path;
  bool operator==(const ObjectPath&) const = default;
};

// D-Bus type signature as a value (type g).
struct TypeSignature {
  std::string text;
  bool operator==(const TypeSignature&) const = default;
};

// Array of one element type (a<element_type>), for example element_type "s" for "as".
// Use Dict for arrays of dict entries.
struct Array {
  std::string element_type;
  std::vector<Value> items;
};

// Dictionary a{<key_type><value_type>}; the key type is a basic type. Entries keep their order.
struct Dict {
  std::string key_type;
  std::string value_type;
  std::vector<std::pair<Value, Value>> entries;

  // The value of the first entry whose key is the text `key`, or nullptr.
  const Value* Find(std::string_view key) const;
};

// Structure (...) of one or more fields.
struct Struct {
  std::vector<Value> fields;
};

// Variant (v): a value together with its own type.
struct Variant {
  explicit Variant(Value inner);
  const Value& inner() const { return *inner_; }

 private:
  std::shared_ptr<const Value> inner_;  // never null; values are immutable, so copies share it
};

bool operator==(const Array& a, const Array& b);
bool operator==(const Dict& a, const Dict& b);
bool operator==(const Struct& a, const Struct& b);
bool operator==(const Variant& a, const Variant& b);

class Value {
 public:
  using Storage = std::variant<bool, uint8_t, int16_t, uint16_t, int32_t, uint32_t, int64_t, uint64_t, double,
                               std::string, ObjectPath, TypeSignature, Array, Dict, Struct, Variant>;

  Value(bool v) : storage_(v) {}
  Value(uint8_t v) : storage_(v) {}
  Value(int16_t v) : storage_(v) {}
  Value(uint16_t v) : storage_(v) {}
  Value(int32_t v) : storage_(v) {}
  Value(uint32_t v) : storage_(v) {}
  Value(int64_t v) : storage_(v) {}
  Value(uint64_t v) : storage_(v) {}
  Value(double v) : storage_(v) {}
  Value(std::string v) : storage_(std::move(v)) {}
  Value(std::string_view v) : storage_(std::string(v)) {}
  Value(const char* v) : storage_(std::string(v)) {}
  Value(ObjectPath v) : storage_(std::move(v)) {}
  Value(TypeSignature v) : storage_(std::move(v)) {}
  Value(Array v) : storage_(std::move(v)) {}
  Value(Dict v) : storage_(std::move(v)) {}
  Value(Struct v) : storage_(std::move(v)) {}
  Value(Variant v) : storage_(std::move(v)) {}
  Value(const void*) = delete;  // no silent pointer-to-bool

  // The value's complete D-Bus type signature, e.g. "s", "as", "a{sv}", "(bba{ss})".
  std::string Signature() const;

  // Pointer to the held value when it is a T, else nullptr.
  template <typename T>
  const T* Get() const {
    return std::get_if<T>(&storage_);
  }
  // The held value when it is a T, else `fallback`.
  template <typename T>
  T GetOr(T fallback) const {
    const T* p = Get<T>();
    return p != nullptr ? *p : std::move(fallback);
  }

  const Storage& storage() const { return storage_; }

  friend bool operator==(const Value& a, const Value& b) { return a.storage_ == b.storage_; }

 private:
  Storage storage_;
};

// "as" from texts.
Value StringArray(std::vector<std::string> items);
// The texts of an "as" value; nullopt for any other value.
std::optional<std::vector<std::string>> ToStrings(const Value& v);
// Concatenated signatures of a body, e.g. "sus".
std::string SignatureOf(const std::vector<Value>& values);

// A readable form for logs and test failures: "text" quoted, [a, b], {k: v}, (a, b), <v>.
std::string ToText(const Value& v);
std::ostream& operator<<(std::ostream& os, const Value& v);

}  // namespace bus
