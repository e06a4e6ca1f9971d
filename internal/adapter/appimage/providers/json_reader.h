// Reading the JSON documents the providers meet: stored update sources and the
// release lists of the forges. Members are read the forgiving way the stored
// texts were always read: names match exactly first, then without regard to
// ASCII case; unknown members are ignored; null or absent leaves a value as it
// was; a value of the wrong type is an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"

namespace providers {

using Json = nlohmann::json;

// The document in `text`; bytes that are not UTF-8 read as U+FFFD.
base::Result<Json> ParseJson(std::string_view text);

// Reads the members of one object into fields, remembering the first error.
class ObjectReader {
 public:
  // `what` names the object in errors ("release", "asset").
  ObjectReader(const Json& value, std::string_view what);

  void Text(std::string_view name, std::string& out);
  void Flag(std::string_view name, bool& out);
  void Integer(std::string_view name, std::int64_t& out);
  // The member as it stands, for lists and nested objects; null when absent or null.
  const Json* Raw(std::string_view name) const;

  // The first error met, including "not an object".
  base::Result<void> Finish() const;

 private:
  void Mismatch(std::string_view name, std::string_view wanted, const Json& found);

  const Json& value_;
  std::string what_;
  std::optional<base::Error> error_;
};

// Reads each item of a list with `read_one` (Json -> Result<T>); null reads as
// an empty list, anything else but a list is an error naming `what`.
template <class T, class ReadOne>
base::Result<std::vector<T>> ReadList(const Json& value, std::string_view what, ReadOne read_one) {
  std::vector<T> items;
  if (value.is_null()) return items;
  if (!value.is_array()) return base::Fail("cannot read " + std::string(what) + ": not a list");
  for (const Json& item : value) {
    auto read = read_one(item);
    if (!read) return base::Fail(read.error());
    items.push_back(std::move(*read));
  }
  return items;
}

}  // namespace providers
