/*
 * Builds the JSON body of a package search and turns one package document, already read, into a
 * search result. The mapping cleans the rendered long description first: markup is dropped, then
 * white space is collapsed line by line. The cleaned text serves twice, as the result's
 * description and, split at blank lines, as its AppStream paragraphs. No state outlives a call,
 * and the mapping takes its document by value so that it can move the strings out.
 */
#include "internal/adapter/nixsearch/documents.h"

#include <optional>
#include <utility>

#include "pkg/base/quote.h"
#include "pkg/base/text.h"
#include "pkg/base/utf8.h"

namespace nixsearch {

using nlohmann::json;

namespace {

// The fields the query matches, each with its boost.
constexpr const char* kQueryFields[] = {
    "package_attr_name^9",      "package_attr_name.*^5.4",      "package_programs^9",
    "package_programs.*^5.4",   "package_pname^6",              "package_pname.*^3.6",
    "package_description^1.3",  "package_description.*^0.78",   "package_longDescription^1",
    "package_longDescription.*^0.6",
};

std::optional<storeapi::AppStream> buildAppStream(std::string_view long_description, std::string developer) {
  storeapi::AppStream appstream;
  appstream.Developer = std::move(developer);
  if (!long_description.empty()) appstream.Paragraphs = paragraphsFromText(long_description);
  // A present AppStream holds a developer, a paragraph or both; with neither, the result carries
  // none.
  if (appstream.Developer.empty() && appstream.Paragraphs.empty()) return std::nullopt;
  return appstream;
}

// Markup out: "<li>" becomes "\n• ", "</p>" a line end, and every other
// stretch from "<" to ">" goes. Neither replacement holds "<" or ">", so one
// pass does both in the order they are told.
std::string dropMarkup(std::string_view html) {
  std::string text;
  text.reserve(html.size());
  bool in_tag = false;
  for (std::size_t at = 0; at < html.size();) {
    const std::string_view rest = html.substr(at);
    if (rest.starts_with("<li>") || rest.starts_with("</p>")) {
      // Within an open tag the four bytes are skipped and the tag stays open: "a<b <li> c>d" gives
      // "ad".
      if (!in_tag) text += rest.starts_with("<li>") ? "\n\u2022 " : "\n";
      at += 4;
      continue;
    }
    const char c = html[at++];
    if (c == '<') {
      in_tag = true;
    } else if (in_tag) {
      if (c == '>') in_tag = false;
    } else {
      text += c;  // a ">" outside markup is text like any other
    }
  }
  return text;
}

// Every run of white space in a line as one blank, the line trimmed; empty
// lines go.
std::string collapseWhiteSpace(std::string_view text) {
  std::string cleaned;
  bool line_has_word = false;
  bool gap = false;  // white space since the line's last word
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == '\n') {
      line_has_word = false;
      gap = false;
      ++at;
      continue;
    }
    const base::DecodedRune rune = base::DecodeRune(text, at);
    // A byte that does not decode counts as part of a word and is copied as it stands.
    if (base::IsSpace(rune.rune) && !(rune.rune == base::kRuneError && rune.width == 1)) {
      // White space before a line's first word sets no gap, and a trailing gap is forgotten at the
      // line's end, so neither is written.
      gap = line_has_word;
    } else {
      // The line break waits for the next line's first word, so empty lines leave nothing and the
      // result does not end in one: "a \n\n b" becomes "a\nb".
      if (!line_has_word && !cleaned.empty()) {
        cleaned += '\n';
      } else if (gap) {
        cleaned += ' ';
      }
      cleaned.append(text.substr(at, rune.width));
      line_has_word = true;
      gap = false;
    }
    at += rune.width;
  }
  return cleaned;
}

}  // namespace

json buildQueryBody(std::string_view query, int size) {
  const std::string q(base::TrimSpace(query));
  const std::string lq = base::ToLower(q);
  json multi_match = {
      {"type", "cross_fields"},
      {"query", q},
      {"analyzer", "whitespace"},
      {"operator", "and"},
      {"auto_generate_synonyms_phrase_query", false},
      {"fields", kQueryFields},
  };
  // A "*" typed in the query is not escaped: "Fi*x" gives "*fi*x*", and an empty query gives "**".
  json wildcard = {{"package_attr_name", {{"value", "*" + lq + "*"}, {"case_insensitive", true}}}};
  // dis_max scores a hit by its better query plus 0.7 of the other: 10 and 1 would make 10.7.
  // Equal scores are ordered by attribute name.
  return {
      {"from", 0},
      {"size", size},
      {"sort", json::array({{{"_score", "desc"}}, {{"package_attr_name", "asc"}}})},
      {"query",
       {{"bool",
         {{"filter", json::array({{{"term", {{"type", {{"value", "package"}}}}}}})},
          {"must", json::array({{{"dis_max",
                                  {{"tie_breaker", 0.7},
                                   {"queries", json::array({{{"multi_match", multi_match}},
                                                            {{"wildcard", wildcard}}})}}}}})}}}}},
  };
}

storeapi::SearchResult toSearchResult(PackageDocument document) {
  // The rendered text goes as soon as it is cleaned: a long one is held once at a time.
  std::string long_description = cleanRenderedHTML(std::exchange(document.long_description, {}));
  storeapi::SearchResult result;
  // ID and AppID are copied because the attribute name may be moved into Name just below, when the
  // document has no pname.
  result.ID = document.attr_name;
  result.AppID = document.attr_name;
  result.Name = document.pname.empty() ? std::move(document.attr_name) : std::move(document.pname);
  result.Version = std::move(document.pversion);
  // The paragraphs are copied out here, before the long description is moved into Description.
  result.AppStream = buildAppStream(long_description, std::move(document.developer));
  result.Description = long_description.empty() ? document.description : std::move(long_description);
  result.Summary = std::move(document.description);
  result.Homepage = std::move(document.homepage);
  result.License = std::move(document.licenses);
  result.Backend = storeapi::kBackendNix;
  result.Source = "nixpkgs";
  result.Installed = false;
  return result;
}

std::string cleanRenderedHTML(std::string_view html) {
  // Text without "<" keeps its blank lines and so can split into several paragraphs; cleaned
  // markup has no blank line left and makes one at most.
  if (html.find('<') == std::string_view::npos) return std::string(html);
  return collapseWhiteSpace(dropMarkup(html));
}

std::vector<std::string> paragraphsFromText(std::string_view text) {
  std::vector<std::string> paragraphs;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find("\n\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = base::TrimSpace(text.substr(start, end - start));
    if (!piece.empty()) paragraphs.emplace_back(piece);
    // After the last piece this is size + 2, which ends the loop. A text ending in "\n\n" gives
    // start == size, a valid empty piece that is dropped.
    start = end + 2;
  }
  return paragraphs;
}

}  // namespace nixsearch
