/*
 * Scores search results against a query, puts them in order and derives the key under which
 * results of different backends merge. RankSearch normalizes and splits the query once, lets
 * SearchScore rate each result, then sorts positions instead of records and moves the chosen ones
 * out. CanonicalSearchKey is independent of the scoring and relies on NixSetVariant to spot Nix
 * ids that end in a generic word.
 */
#include "internal/core/service/search_rank.h"

#include <algorithm>
#include <numeric>

#include "pkg/base/text.h"

namespace service {

int SearchScore(std::string_view q, const std::vector<std::string_view>& words, const storeapi::SearchResult& r) {
  if (q.empty()) return 0;
  const std::string name = base::ToLower(r.Name);
  const std::string id = base::ToLower(r.ID);
  const std::string summary = base::ToLower(r.Summary);
  // The bonuses add up: for "vim", a result with name "Vim" and id "vim" gets 1000 + 500 + 100,
  // then 30 + 20 for the word itself, 1650 in all.
  int score = (name == q || id == q) ? 1000 : 0;
  if (name.starts_with(q) || id.starts_with(q)) score += 500;
  if (name.find(q) != std::string::npos) score += 100;
  std::vector<std::string> keywords;
  if (r.AppStream) {
    for (const std::string& k : r.AppStream->Keywords) keywords.push_back(base::ToLower(k));
  }
  for (std::string_view word : words) {
    if (name.find(word) != std::string::npos) score += 30;
    if (id.find(word) != std::string::npos) score += 20;
    if (summary.find(word) != std::string::npos) score += 10;
    for (const std::string& k : keywords) {
      if (k.find(word) != std::string::npos) score += 25;
    }
  }
  return score;
}

std::vector<storeapi::SearchResult> RankSearch(std::vector<storeapi::SearchResult> results, std::string_view query,
                                               std::size_t limit) {
  if (results.empty()) return results;
  const std::string q = base::ToLower(base::TrimSpace(query));
  // The words are views into `q`, which must stay alive and unchanged until scoring is done.
  const std::vector<std::string_view> words = base::Fields(q);
  std::vector<int> scores(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) scores[i] = SearchScore(q, words, results[i]);
  std::vector<std::size_t> order(results.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  if (limit > 0 && limit < order.size()) order.resize(limit);
  std::vector<storeapi::SearchResult> out;
  out.reserve(order.size());
  // Each position occurs once in `order`, so no record is moved from twice.
  for (std::size_t i : order) out.push_back(std::move(results[i]));
  return out;
}

std::string_view NixSetVariant(std::string_view key) {
  constexpr std::string_view kMarker = "packages.";
  const auto at = key.find(kMarker);
  if (at == std::string_view::npos) return {};
  return key.substr(at + kMarker.size());
}

std::string CanonicalSearchKey(const storeapi::SearchResult& r) {
  std::string key = base::ToLower(base::TrimSpace(r.ID));
  if (key.empty()) key = base::ToLower(r.Name);
  if (r.Backend == storeapi::kBackendFlatpak) {
    const auto dot = key.rfind('.');
    // A trailing dot leaves the key whole, since cutting there would make it empty.
    if (dot != std::string::npos && dot + 1 < key.size()) key = key.substr(dot + 1);
  }
  if (r.Backend == storeapi::kBackendNix) {
    const std::string_view variant = NixSetVariant(key);
    if (variant == "full" || variant == "default") key = base::ToLower(base::TrimSpace(r.Name));
  }
  // Each ending is tried once, in this order: "foo-bin-unwrapped" loses both, "foo-unwrapped-bin"
  // only the last.
  for (std::string_view ending : {std::string_view("-unwrapped"), std::string_view("-bin")}) {
    if (key.ends_with(ending)) key.resize(key.size() - ending.size());
  }
  return key;
}

}  // namespace service
