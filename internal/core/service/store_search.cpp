// Store: search and category search across backends, merged by canonical key.
#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "internal/core/service/fan_out.h"
#include "internal/core/service/search_rank.h"
#include "internal/core/service/store.h"

namespace service {

NullableList<storeapi::SearchResult> Store::Search(std::stop_token stop, const std::string& query) {
  std::mutex mu;  // guards collected and returned
  std::vector<storeapi::SearchResult> collected;
  std::size_t returned = 0;  // results the backends gave, before ranking
  auto search = [&](const NamedBackend& nb) {
    auto got = nb.backend->Search(stop, query);
    if (!got) {
      logger_->Debug("backend search failed", {{"backend", nb.name}, {"error", got.error()}});
      return;
    }
    if (!got->has_value()) return;
    const std::size_t given = (*got)->size();
    auto ranked = RankSearch(std::move(**got), query, kPerBackendSearchLimit);
    std::lock_guard lock(mu);
    returned += given;
    collected.insert(collected.end(), std::make_move_iterator(ranked.begin()), std::make_move_iterator(ranked.end()));
  };
  // The installed listings run beside the searches rather than after them, so
  // a search takes about as long as its slowest tool; one flat fan-out keeps
  // a waiting call at one thread per task still running.
  InstalledRefCollector installed;
  std::vector<std::function<void()>> tasks;
  for (const NamedBackend& nb : All()) tasks.push_back([&installed, this, nb, stop] { installed.Add(nb, stop); });
  for (const NamedBackend& nb : Discoverable()) tasks.push_back([&search, nb] { search(nb); });
  FanOut(tasks, [](const std::function<void()>& task) { task(); });
  auto merged = DedupSearch(RankSearch(std::move(collected), query, kOverallSearchLimit), installed.Take());
  // A broad search builds many full records (a catalogue's every match) and
  // keeps a few. The rest is free by now but stays resident between the kept
  // ones unless handed back, and each broad search would leave the daemon
  // that much larger.
  if (returned > kOverallSearchLimit && return_freed_memory_) return_freed_memory_();
  return merged;
}

NullableList<storeapi::SearchResult> Store::SearchByCategory(std::stop_token stop, const std::string& category) {
  std::vector<std::pair<NamedBackend, port::CategorySearcher*>> searchers;
  for (const NamedBackend& nb : Discoverable()) {
    if (auto* s = dynamic_cast<port::CategorySearcher*>(nb.backend)) searchers.push_back({nb, s});
  }
  std::mutex mu;  // guards collected
  std::vector<storeapi::SearchResult> collected;
  FanOut(searchers, [&](const std::pair<NamedBackend, port::CategorySearcher*>& entry) {
    auto got = entry.second->SearchByCategory(stop, category);
    if (!got) {
      logger_->Debug("category search failed", {{"backend", entry.first.name}, {"error", got.error()}});
      return;
    }
    if (!got->has_value()) return;
    std::lock_guard lock(mu);
    collected.insert(collected.end(), std::make_move_iterator((*got)->begin()),
                     std::make_move_iterator((*got)->end()));
  });
  return DedupSearch(stop, std::move(collected));
}

std::vector<storeapi::Backend> Store::BackendPriorityOrder() {
  if (priority_ == nullptr) return {};
  auto loaded = priority_->Load();
  if (!loaded || !loaded->Default.Order) return {};
  return *loaded->Default.Order;
}

void Store::InstalledRefCollector::Add(const NamedBackend& nb, std::stop_token stop) {
  auto got = nb.backend->ListInstalled(stop);
  if (!got) return;
  std::set<std::string> ids;
  if (got->has_value()) {
    for (const storeapi::InstalledPackage& p : **got) {
      ids.insert(p.ID);
      if (!p.AppID.empty() && p.AppID != p.ID) ids.insert(p.AppID);
    }
  }
  std::lock_guard lock(mu_);
  refs_[nb.name] = std::move(ids);
}

Store::InstalledSets Store::InstalledRefCollector::Take() {
  std::lock_guard lock(mu_);
  return std::move(refs_);
}

Store::InstalledSets Store::InstalledRefs(std::stop_token stop) {
  InstalledRefCollector installed;
  FanOut(All(), [&](const NamedBackend& nb) { installed.Add(nb, stop); });
  return installed.Take();
}

NullableList<storeapi::SearchResult> Store::DedupSearch(std::stop_token stop,
                                                        std::vector<storeapi::SearchResult> results) {
  if (results.empty()) return std::nullopt;
  return DedupSearch(std::move(results), InstalledRefs(stop));
}

NullableList<storeapi::SearchResult> Store::DedupSearch(std::vector<storeapi::SearchResult> results,
                                                        const InstalledSets& installed) {
  if (results.empty()) return std::nullopt;
  const std::vector<storeapi::Backend> order = BackendPriorityOrder();
  auto rank = [&order](const storeapi::Backend& b) {
    return static_cast<std::size_t>(std::find(order.begin(), order.end(), b) - order.begin());
  };

  // Groups in order of first appearance, each keeping its members' input order.
  std::vector<std::vector<storeapi::SearchResult>> groups;
  std::map<std::string, std::size_t> group_of_key;
  for (storeapi::SearchResult& r : results) {
    auto [it, added] = group_of_key.try_emplace(CanonicalSearchKey(r), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(std::move(r));
  }

  std::vector<storeapi::SearchResult> merged;
  merged.reserve(groups.size());
  for (auto& group : groups) {
    std::stable_sort(group.begin(), group.end(), [&](const auto& a, const auto& b) {
      const auto ra = rank(a.Backend), rb = rank(b.Backend);
      if (ra != rb) return ra < rb;
      if (a.ID.size() != b.ID.size()) return a.ID.size() < b.ID.size();
      return a.ID < b.ID;
    });
    storeapi::SearchResult first = group.front();
    std::vector<storeapi::SearchSource> sources;
    bool any_installed = false;
    for (const storeapi::SearchResult& r : group) {
      bool is_installed = r.Installed;
      if (!is_installed) {
        auto set = installed.find(r.Backend);
        is_installed = set != installed.end() &&
                       (set->second.contains(r.ID) || (!r.AppID.empty() && set->second.contains(r.AppID)));
      }
      any_installed = any_installed || is_installed;
      sources.push_back({r.Backend, r.ID, r.Version, r.Source, is_installed, ""});
    }
    first.Source = sources.front().Source;
    first.Sources = std::move(sources);
    first.Installed = any_installed;
    merged.push_back(std::move(first));
  }
  return merged;
}

}  // namespace service
