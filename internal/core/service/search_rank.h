// Relevance ranking of search results and the canonical key that decides which
// results from different backends denote the same application.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/storeapi/records.h"

namespace service {

inline constexpr std::size_t kPerBackendSearchLimit = 50;
inline constexpr std::size_t kOverallSearchLimit = 200;

// Score of one result for the lower-cased, trimmed query and its words.
int SearchScore(std::string_view lowered_query, const std::vector<std::string_view>& words,
                const storeapi::SearchResult& result);

// Sorts by score (stable, highest first) and keeps at most `limit` results
// when the limit is positive.
std::vector<storeapi::SearchResult> RankSearch(std::vector<storeapi::SearchResult> results, std::string_view query,
                                               std::size_t limit);

// The key under which results of different backends are merged.
std::string CanonicalSearchKey(const storeapi::SearchResult& result);

// The part of a Nix key after its first "packages.", or empty.
std::string_view NixSetVariant(std::string_view key);

}  // namespace service
