#include "internal/adapter/appimage/providers/json_reader.h"

#include <algorithm>
#include <cctype>

#include "pkg/base/utf8.h"

namespace providers {
namespace {

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view KindOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_float:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

}  // namespace

base::Result<Json> ParseJson(std::string_view text) {
  try {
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
  if (!value_.is_object() && !value_.is_null()) {
    error_ = base::Error("cannot read " + std::string(KindOf(value_)) + " as " + what_);
  }
}

const Json* ObjectReader::Raw(std::string_view name) const {
  if (!value_.is_object()) return nullptr;
  const Json* found = nullptr;
  if (auto exact = value_.find(name); exact != value_.end()) {
    found = &*exact;
  } else {
    for (auto it = value_.begin(); it != value_.end(); ++it) {
      if (EqualFoldASCII(it.key(), name)) {
        found = &it.value();
        break;
      }
    }
  }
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

void ObjectReader::Integer(std::string_view name, std::int64_t& out) {
  if (const Json* member = Raw(name)) {
    if (member->is_number_integer() && !(member->is_number_unsigned() && member->get<std::uint64_t>() > INT64_MAX)) {
      out = member->get<std::int64_t>();
    } else {
      Mismatch(name, "64-bit integer", *member);
    }
  }
}

void ObjectReader::Mismatch(std::string_view name, std::string_view wanted, const Json& found) {
  if (error_) return;
  error_ = base::Error("cannot read " + std::string(KindOf(found)) + " into " + what_ + "." + std::string(name) +
                       " of type " + std::string(wanted));
}

base::Result<void> ObjectReader::Finish() const {
  if (error_) return base::Fail(*error_);
  return base::Ok();
}

}  // namespace providers
