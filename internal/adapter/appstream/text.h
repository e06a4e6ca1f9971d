// Small text helpers shared by the AppStream reader and the catalogue index.
#pragma once

#include <string>
#include <string_view>

namespace appstream {

// s without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);

// Whether a and b are equal under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// The local part of an XML name: "lang" for "xml:lang". A name with more than
// one colon, or with nothing before or after its colon, is local as a whole.
std::string_view LocalName(std::string_view name);

// s without one trailing occurrence of suffix.
std::string_view TrimSuffixOnce(std::string_view s, std::string_view suffix);

}  // namespace appstream
