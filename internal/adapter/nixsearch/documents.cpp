#include "internal/adapter/nixsearch/documents.h"

#include <optional>

#include "pkg/base/text.h"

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

// A member read the way the service's documents are typed: absent or null is
// the empty value; another type throws json::type_error, caught by the caller.
std::string Text(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  return it->get<std::string>();
}

const json& List(const json& object, const char* key) {
  static const json kEmpty = json::array();
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return kEmpty;
  if (!it->is_array()) throw json::type_error::create(302, std::string(key) + " is not a list", &*it);
  return *it;
}

std::string firstNonEmpty(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

std::string firstURL(const json& urls) {
  for (const json& url : urls) {
    if (url.is_null()) continue;
    std::string text = url.get<std::string>();
    if (!text.empty()) return text;
  }
  return "";
}

std::string joinLicenses(const json& licenses) {
  std::string joined;
  for (const json& license : licenses) {
    if (license.is_null()) continue;
    std::string name = Text(license, "shortName");
    if (name.empty()) name = Text(license, "spdxId");
    if (name.empty()) name = Text(license, "fullName");
    if (name.empty()) continue;
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

std::string firstMaintainer(const json& maintainers) {
  for (const json& maintainer : maintainers) {
    if (maintainer.is_null()) continue;
    std::string name = Text(maintainer, "name");
    if (!name.empty()) return name;
    std::string email = Text(maintainer, "email");
    if (!email.empty()) return email;
  }
  return "";
}

std::optional<storeapi::AppStream> buildAppStream(const std::string& long_description, const json& document) {
  storeapi::AppStream appstream;
  appstream.Developer = firstMaintainer(List(document, "package_maintainers"));
  if (!long_description.empty()) appstream.Paragraphs = paragraphsFromText(long_description);
  if (appstream.Developer.empty() && appstream.Paragraphs.empty()) return std::nullopt;
  return appstream;
}

storeapi::SearchResult toSearchResult(const json& document) {
  const std::string attr = Text(document, "package_attr_name");
  const std::string long_description = cleanRenderedHTML(Text(document, "package_longDescription"));
  storeapi::SearchResult result;
  result.ID = attr;
  result.AppID = attr;
  result.Name = firstNonEmpty(Text(document, "package_pname"), attr);
  result.Version = Text(document, "package_pversion");
  result.Summary = Text(document, "package_description");
  result.Description = firstNonEmpty(long_description, result.Summary);
  result.Homepage = firstURL(List(document, "package_homepage"));
  result.License = joinLicenses(List(document, "package_license"));
  result.Backend = storeapi::kBackendNix;
  result.AppStream = buildAppStream(long_description, document);
  result.Source = "nixpkgs";
  result.Installed = false;
  return result;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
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
  json wildcard = {{"package_attr_name", {{"value", "*" + lq + "*"}, {"case_insensitive", true}}}};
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

base::Result<std::vector<storeapi::SearchResult>> toSearchResults(const json& reply) {
  try {
    std::vector<storeapi::SearchResult> results;
    if (!reply.is_object()) return base::Fail("reply is not a JSON object");
    auto hits = reply.find("hits");
    if (hits == reply.end() || hits->is_null()) return results;
    if (!hits->is_object()) return base::Fail("hits is not an object");
    for (const json& hit : List(*hits, "hits")) {
      if (!hit.is_object()) continue;
      auto source = hit.find("_source");
      if (source == hit.end() || !source->is_object()) continue;
      if (Text(*source, "package_attr_name").empty()) continue;
      results.push_back(toSearchResult(*source));
    }
    return results;
  } catch (const json::exception& e) {
    return base::Fail(e.what());
  }
}

std::string cleanRenderedHTML(std::string_view html) {
  if (html.find('<') == std::string_view::npos) return std::string(html);
  std::string text(html);
  ReplaceAll(text, "<li>", "\n\u2022 ");
  ReplaceAll(text, "</p>", "\n");

  // A ">" outside markup is text like any other.
  std::string stripped;
  bool in_tag = false;
  for (char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (in_tag) {
      if (c == '>') in_tag = false;
    } else {
      stripped += c;
    }
  }

  std::string cleaned;
  std::size_t start = 0;
  while (start <= stripped.size()) {
    std::size_t end = stripped.find('\n', start);
    if (end == std::string::npos) end = stripped.size();
    std::string line;
    for (std::string_view word : base::Fields(std::string_view(stripped).substr(start, end - start))) {
      if (!line.empty()) line += ' ';
      line += word;
    }
    if (!line.empty()) {
      if (!cleaned.empty()) cleaned += '\n';
      cleaned += line;
    }
    start = end + 1;
  }
  return cleaned;
}

std::vector<std::string> paragraphsFromText(std::string_view text) {
  std::vector<std::string> paragraphs;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find("\n\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = base::TrimSpace(text.substr(start, end - start));
    if (!piece.empty()) paragraphs.emplace_back(piece);
    start = end + 2;
  }
  return paragraphs;
}

}  // namespace nixsearch
