// The query the service is asked and the mapping of its package documents to
// search results, kept apart from the transport and from the reading of a
// reply so each can be tested alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/storeapi/records.h"

namespace nixsearch {

// The JSON body of a search for `query` (trimmed; its lower-case form goes into
// the wildcard on the attribute name), asking for `size` hits.
nlohmann::json buildQueryBody(std::string_view query, int size);

// What a search result takes from one package document, as read.
struct PackageDocument {
  std::string attr_name;         // "package_attr_name"
  std::string pname;             // "package_pname"
  std::string pversion;          // "package_pversion"
  std::string description;       // "package_description"
  std::string long_description;  // "package_longDescription", as rendered
  std::string homepage;          // the first non-empty one of "package_homepage"
  std::string licenses;          // the names of "package_license", joined with ", "
  std::string developer;         // the name, else the e-mail, of the first maintainer who has one
};

// The result of a document that has an attribute name.
storeapi::SearchResult toSearchResult(PackageDocument document);

// Rendered HTML to plain lines: list items become "• " lines, paragraphs end
// their line, markup is dropped, white space runs collapse, empty lines go.
std::string cleanRenderedHTML(std::string_view html);

// The non-empty pieces of `text` between blank lines, trimmed.
std::vector<std::string> paragraphsFromText(std::string_view text);

}  // namespace nixsearch
