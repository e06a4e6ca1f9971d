// Reading the replies of store interface calls.
//
// Each reader takes the result of a bus call and a context (the operation's
// short name) and gives the value or an error:
//   JSONReply    one text, decoded as JSON: "<ctx>: %w" for a failed call or a
//                reply of another shape, "<ctx> unmarshal: %w" for bad JSON;
//                null and [] both give an empty list
//   TextReply    one text, returned as it is (an operation id): "<ctx>: %w"
//   BoolReply    one boolean: "<ctx>: %w"
//   EmptyReply   no value; a failed call or a reply with values is returned unwrapped
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/bus/value.h"
#include "pkg/storeapi/json.h"

namespace storeapi::reply {

using Values = base::Result<std::vector<bus::Value>>;

// The single text of a reply, or an error naming the reply's signature.
base::Result<std::string> SingleText(const Values& values);

template <JsonValue T>
base::Result<T> JSONReply(std::string_view ctx, const Values& values) {
  auto text = SingleText(values);
  if (!text) return base::Fail(base::Wrap(ctx, text.error()));
  auto decoded = Unmarshal<T>(*text);
  if (!decoded) return base::Fail(base::Wrap(std::string(ctx) + " unmarshal", decoded.error()));
  return decoded;
}

base::Result<std::string> TextReply(std::string_view ctx, const Values& values);
base::Result<bool> BoolReply(std::string_view ctx, const Values& values);
base::Result<void> EmptyReply(const Values& values);

}  // namespace storeapi::reply
