// Reading the JSON documents the providers meet: stored update sources and the
// release lists of the forges. Members are read the forgiving way the stored
// texts were always read: names match exactly first, then without regard to
// ASCII case; unknown members are ignored; null or absent leaves a value as it
// was; a value of the wrong type is an error.
//
// A document is read either parsed whole (ParseJson, ObjectReader) or, when
// it comes from the network, by its events (platform::ReadJsonEvents,
// MemberChooser), keeping only what is used; an answer that is not UTF-8 is
// then refused as any answer that is not JSON, so no name or address read
// from it is ever a replaced one.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/platform/json_events.h"
#include "pkg/base/error.h"
#include "pkg/base/text.h"

namespace providers {

using Json = nlohmann::json;

// The document in `text`, a stored update source; bytes that are not UTF-8
// read as U+FFFD.
base::Result<Json> ParseJson(std::string_view text);

// The errors of a value of the `found` kind where a field `what`.`name` of
// type `wanted` is read, where an object `what` is read, and where a list
// `what` is read ("cannot read number into release.tag_name of type text",
// "cannot read string as release", "cannot read release.assets: not a list").
std::string MismatchError(std::string_view found, std::string_view what, std::string_view name,
                          std::string_view wanted);
std::string NotAnObjectError(std::string_view found, std::string_view what);
std::string NotAListError(std::string_view what);

// Reads a text member met by events into its field: null leaves the field
// empty, another kind leaves it empty and is remembered in `wrong_kind`.
void TakeText(platform::JsonValue& value, std::string& out, std::optional<std::string_view>& wrong_kind);

// The error (MismatchError) of the first field of an object `what`, in
// field order, whose member was of the wrong kind: `wrong_kinds` holds the
// kind met for each field read so, `names` and `types` each field's name and
// wanted type. None when every field was read well.
std::optional<std::string> FirstMismatch(std::span<const std::optional<std::string_view>> wrong_kinds,
                                         std::string_view what, std::span<const std::string_view> names,
                                         std::span<const std::string_view> types);

// Reads the members of one object into fields, remembering the first error.
class ObjectReader {
 public:
  // `what` names the object in errors ("release", "asset").
  ObjectReader(const Json& value, std::string_view what);

  void Text(std::string_view name, std::string& out);
  void Flag(std::string_view name, bool& out);

  // The first error met, including "not an object".
  base::Result<void> Finish() const;

 private:
  // The member as it stands; null when absent or null.
  const Json* Raw(std::string_view name) const;
  void Mismatch(std::string_view name, std::string_view wanted, const Json& found);

  const Json& value_;
  std::string what_;
  std::optional<base::Error> error_;
};

// Which field of an object each member is read into when the members come one
// at a time, by the rules ObjectReader follows on a parsed object: the member
// of exactly the field's name, else the first in byte order of those whose
// names match it without regard to ASCII case; of two members of the same
// name, the later. The field names must differ without regard to case.
template <std::size_t N>
class MemberChooser {
 public:
  explicit MemberChooser(const std::array<std::string_view, N>& fields) : fields_(&fields) {}

  // The field that the member named `name` is read into, in place of what
  // the field read before; none when no field reads it.
  std::optional<std::size_t> Choose(std::string_view name) {
    for (std::size_t field = 0; field < N; ++field) {
      Chosen& chosen = chosen_[field];
      const bool exact = name == (*fields_)[field];
      if (!exact && (chosen.exact || !base::EqualFoldASCII(name, (*fields_)[field]))) continue;
      if (!exact && chosen.name && name > *chosen.name) return std::nullopt;
      chosen.name = std::string(name);
      chosen.exact = exact;
      return field;
    }
    return std::nullopt;
  }

 private:
  struct Chosen {
    std::optional<std::string> name;  // of the member read so far
    bool exact = false;
  };

  const std::array<std::string_view, N>* fields_;
  std::array<Chosen, N> chosen_{};
};

}  // namespace providers
