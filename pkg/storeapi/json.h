// JSON forms of the records in records.h, written and read the way Go's
// encoding/json treats the equivalent Go structs:
//
//  - members in declaration order; "omit when empty" members left out when
//    false, 0, empty or absent; other absent lists, maps and references as null;
//  - strings escaped like json.Marshal (<, >, & as \u003c \u003e \u0026,
//    U+2028/U+2029 escaped, invalid UTF-8 as \ufffd);
//  - maps with member names sorted as text ("128" before "64");
//  - reading decodes over the value given: absent members keep their value,
//    unknown members are ignored, member names match without regard to ASCII
//    case, null empties a list, map or reference and leaves anything else as it
//    was; a member of the wrong JSON type fails the call.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/storeapi/records.h"

namespace storeapi {

// Every record with a JSON form, by the type name used in error messages.
template <class T>
inline constexpr std::string_view kRecordName{};
template <>
inline constexpr std::string_view kRecordName<Screenshot> = "Screenshot";
template <>
inline constexpr std::string_view kRecordName<Release> = "Release";
template <>
inline constexpr std::string_view kRecordName<AppStream> = "AppStream";
template <>
inline constexpr std::string_view kRecordName<Package> = "Package";
template <>
inline constexpr std::string_view kRecordName<SearchSource> = "SearchSource";
template <>
inline constexpr std::string_view kRecordName<SearchResult> = "SearchResult";
template <>
inline constexpr std::string_view kRecordName<InstalledPackage> = "InstalledPackage";
template <>
inline constexpr std::string_view kRecordName<UpdateInfo> = "UpdateInfo";
template <>
inline constexpr std::string_view kRecordName<Operation> = "Operation";
template <>
inline constexpr std::string_view kRecordName<Repository> = "Repository";
template <>
inline constexpr std::string_view kRecordName<BackendInfo> = "BackendInfo";
template <>
inline constexpr std::string_view kRecordName<AddonSummary> = "AddonSummary";
template <>
inline constexpr std::string_view kRecordName<CategoryCount> = "CategoryCount";
template <>
inline constexpr std::string_view kRecordName<AppImageVersion> = "AppImageVersion";
template <>
inline constexpr std::string_view kRecordName<OSDeployment> = "OSDeployment";
template <>
inline constexpr std::string_view kRecordName<OSStatus> = "OSStatus";
template <>
inline constexpr std::string_view kRecordName<PollerSettings> = "PollerSettings";
template <>
inline constexpr std::string_view kRecordName<UpdateSettings> = "UpdateSettings";
template <>
inline constexpr std::string_view kRecordName<OSSettings> = "OSSettings";
template <>
inline constexpr std::string_view kRecordName<NixPolicy> = "NixPolicy";
template <>
inline constexpr std::string_view kRecordName<BrewPolicy> = "BrewPolicy";
template <>
inline constexpr std::string_view kRecordName<BackendPolicies> = "BackendPolicies";
template <>
inline constexpr std::string_view kRecordName<SourceSettings> = "SourceSettings";
template <>
inline constexpr std::string_view kRecordName<DaemonSettings> = "DaemonSettings";
template <>
inline constexpr std::string_view kRecordName<AppImageSettings> = "AppImageSettings";
template <>
inline constexpr std::string_view kRecordName<PriorityRule> = "PriorityRule";
template <>
inline constexpr std::string_view kRecordName<Priority> = "Priority";
template <>
inline constexpr std::string_view kRecordName<EffectivePriority> = "EffectivePriority";

template <class T>
concept JsonRecord = !kRecordName<T>.empty();

namespace json_detail {
template <class T>
struct IsRecordList : std::false_type {};
template <JsonRecord T>
struct IsRecordList<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptionalRecordList : std::false_type {};
template <JsonRecord T>
struct IsOptionalRecordList<std::optional<std::vector<T>>> : std::true_type {};
}  // namespace json_detail

// What Marshal and Unmarshal handle: a record, a list of records (an absent
// optional list is written as null), a list of texts, a boolean or a text.
template <class T>
concept JsonValue =
    JsonRecord<T> || json_detail::IsRecordList<T>::value || json_detail::IsOptionalRecordList<T>::value ||
    std::same_as<T, std::vector<std::string>> || std::same_as<T, bool> || std::same_as<T, std::string>;

// The JSON text of `value`.
template <JsonValue T>
std::string Marshal(const T& value);

// Decodes `text` over `value`: members absent from the text keep their values.
// On a type mismatch the error names the first offending member; the other
// members are still decoded, so `value` may be partly changed.
template <JsonValue T>
base::Result<void> UnmarshalInto(std::string_view text, T& value);

// Decodes `text` over a default-constructed T.
template <JsonValue T>
base::Result<T> Unmarshal(std::string_view text);

// One JSON string literal, quotes included, escaped as json.Marshal does.
std::string QuoteJSON(std::string_view s);

// The kind of a parsed JSON value (either flavour of the JSON library) as
// error texts name it: "string", "number", "array", "object", "null", and
// `boolean_name` for true and false ("bool" beside Go type names, "boolean"
// in JSON's own words).
template <class ParsedJson>
std::string_view JsonKindName(const ParsedJson& value, std::string_view boolean_name) {
  if (value.is_string()) return "string";
  if (value.is_boolean()) return boolean_name;
  if (value.is_number()) return "number";
  if (value.is_array()) return "array";
  if (value.is_object()) return "object";
  return "null";
}

}  // namespace storeapi
