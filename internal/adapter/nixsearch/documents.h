// The query the service is asked and the mapping of its package documents to
// search results, kept apart from the transport so each can be tested alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/base/error.h"
#include "pkg/storeapi/records.h"

namespace nixsearch {

// The JSON body of a search for `query` (trimmed; its lower-case form goes into
// the wildcard on the attribute name), asking for `size` hits.
nlohmann::json buildQueryBody(std::string_view query, int size);

// The results of a search reply, in the service's order; documents without an
// attribute name are dropped. Fails with the decoder's text when a member has
// a type other than the one the service sends.
base::Result<std::vector<storeapi::SearchResult>> toSearchResults(const nlohmann::json& reply);

// Rendered HTML to plain lines: list items become "• " lines, paragraphs end
// their line, markup is dropped, white space runs collapse, empty lines go.
std::string cleanRenderedHTML(std::string_view html);

// The non-empty pieces of `text` between blank lines, trimmed.
std::vector<std::string> paragraphsFromText(std::string_view text);

}  // namespace nixsearch
