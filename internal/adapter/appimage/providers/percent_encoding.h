// Percent-encoding of address parts.
#pragma once

#include <string>
#include <string_view>

namespace providers {

// The text with every byte escaped as %XX except letters, digits, "-._~" and
// the characters in `also_kept`.
std::string PercentEncode(std::string_view text, std::string_view also_kept = {});

}  // namespace providers
