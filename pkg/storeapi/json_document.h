// Parsing of a JSON text into a document that keeps its object members in
// the order written, in time linear in the text.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "pkg/base/error.h"

namespace storeapi::json_detail {

using OrderedJson = nlohmann::ordered_json;

// The document of `text`, members in document order. A member repeated in
// one object keeps the place of its first occurrence and the value of its
// last. The library's own parse looks each new member up by walking the
// members before it, which takes minutes for an object of a few hundred
// thousand members; this one keeps an index per open object instead. Fails
// with the library's message (its "[json.exception...] " tag dropped) on
// text that is not JSON or holds a number beyond a double.
base::Result<OrderedJson> ParseOrdered(std::string_view text);

}  // namespace storeapi::json_detail
