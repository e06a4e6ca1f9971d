/*
 * Turns stored JSON text into a parsed document and copies object members into caller-owned
 * fields, with shared wording for type errors. ParseJson's result feeds an ObjectReader, whose
 * reads go through one member lookup and keep going after a mismatch. Finish then reports the
 * first error, so it must be called after the last read. TakeText and FirstMismatch do the same
 * job for values that arrive one at a time.
 */
#include "internal/adapter/appimage/providers/json_reader.h"

#include "pkg/base/text.h"
#include "pkg/base/utf8.h"
#include "pkg/storeapi/json.h"

namespace providers {
namespace {

std::string KindOf(const Json& value) { return std::string(storeapi::JsonKindName(value, "boolean")); }

}  // namespace

void TakeText(platform::JsonValue& value, std::string& out, std::optional<std::string_view>& wrong_kind) {
  // Clearing first means a null or wrongly typed value also wipes text left by an earlier call,
  // unlike ObjectReader::Text, which keeps it.
  out.clear();
  if (value.kind == platform::JsonKind::kText) {
    out = std::move(*value.text);
  } else if (value.kind != platform::JsonKind::kNull) {
    wrong_kind = platform::JsonKindName(value.kind);
  }
}

std::optional<std::string> FirstMismatch(std::span<const std::optional<std::string_view>> wrong_kinds,
                                         std::string_view what, std::span<const std::string_view> names,
                                         std::span<const std::string_view> types) {
  // The three spans are matched by index without a bounds check, so names and types must be at
  // least as long as wrong_kinds.
  for (std::size_t field = 0; field < wrong_kinds.size(); ++field) {
    if (const auto& kind = wrong_kinds[field]) return MismatchError(*kind, what, names[field], types[field]);
  }
  return std::nullopt;
}

std::string MismatchError(std::string_view found, std::string_view what, std::string_view name,
                          std::string_view wanted) {
  return "cannot read " + std::string(found) + " into " + std::string(what) + "." + std::string(name) + " of type " +
         std::string(wanted);
}

std::string NotAnObjectError(std::string_view found, std::string_view what) {
  return "cannot read " + std::string(found) + " as " + std::string(what);
}

std::string NotAListError(std::string_view what) { return "cannot read " + std::string(what) + ": not a list"; }

base::Result<Json> ParseJson(std::string_view text) {
  try {
    // The parser throws on malformed UTF-8, so bad bytes are replaced before it sees them.
    return Json::parse(base::ScrubUTF8(text));
  } catch (const Json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    std::string_view message = e.what();
    if (const auto tag_end = message.find("] "); message.starts_with('[') && tag_end != message.npos) {
      message.remove_prefix(tag_end + 2);
    }
    return base::Fail("invalid JSON: " + std::string(message));
  }
}

ObjectReader::ObjectReader(const Json& value, std::string_view what) : value_(value), what_(what) {
  // Null passes as an object without members: reads change nothing and Finish succeeds. The reader
  // keeps a reference to the value, which must outlive it.
  if (!value_.is_object() && !value_.is_null()) {
    error_ = base::Error(NotAnObjectError(KindOf(value_), what_));
  }
}

const Json* ObjectReader::Raw(std::string_view name) const {
  if (!value_.is_object()) return nullptr;
  const Json* found = nullptr;
  if (auto exact = value_.find(name); exact != value_.end()) {
    found = &*exact;
  } else {
    // Objects iterate in byte order of their keys, so for "name" the member "NAME" wins over
    // "Name".
    for (auto it = value_.begin(); it != value_.end(); ++it) {
      if (base::EqualFoldASCII(it.key(), name)) {
        found = &it.value();
        break;
      }
    }
  }
  // An exact match that is null still hides other spellings: {"name": null, "NAME": "x"} reads as
  // absent.
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

void ObjectReader::Text(std::string_view name, std::string& out) {
  if (const Json* member = Raw(name)) {
    if (member->is_string()) {
      out = member->get<std::string>();
    } else {
      Mismatch(name, "text", *member);
    }
  }
}

void ObjectReader::Flag(std::string_view name, bool& out) {
  if (const Json* member = Raw(name)) {
    if (member->is_boolean()) {
      out = member->get<bool>();
    } else {
      Mismatch(name, "boolean", *member);
    }
  }
}

void ObjectReader::Mismatch(std::string_view name, std::string_view wanted, const Json& found) {
  // Later mismatches are dropped, but later good members still fill their fields, so fields may be
  // partly filled when Finish fails.
  if (error_) return;
  error_ = base::Error(MismatchError(KindOf(found), what_, name, wanted));
}

base::Result<void> ObjectReader::Finish() const {
  if (error_) return base::Fail(*error_);
  return base::Ok();
}

}  // namespace providers
