// Reading the JSON that the `nix` tool prints.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace nix {

// The text member `key` of `object`; "" when it is absent or null. Another type
// throws nlohmann::json::type_error, which the callers turn into a parse error.
inline std::string jsonText(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  return it->get<std::string>();
}

}  // namespace nix
