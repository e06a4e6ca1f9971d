#include "pkg/storeapi/records.h"

#include <utility>

namespace storeapi {

DaemonSettings DefaultDaemonSettings() {
  DaemonSettings s;
  s.Poller.Interval = "24h";
  s.Poller.Notify = true;
  s.OS.Check = true;
  s.Backend.Brew.NoAutoUpdate = true;
  s.Backend.Brew.NoAnalytics = true;
  s.Backend.Brew.NoInstallCleanup = true;
  return s;
}

Priority DefaultPriority() {
  const auto rule = [](std::vector<Backend> order) { return PriorityRule{std::move(order)}; };
  Priority p;
  p.AllowUserOverride = true;
  p.Default = rule({kBackendFlatpak, kBackendNix, kBackendBrew, kBackendDistrobox});
  p.Category = RuleMap{
      {"gui", rule({kBackendFlatpak, kBackendDistrobox})},
      {"cli", rule({kBackendNix, kBackendBrew, kBackendDistrobox})},
      {"android", rule({kBackendWaydroid})},
      {"windows", rule({kBackendWine})},
  };
  p.App = RuleMap{};  // present but empty: written as {}, not null
  return p;
}

namespace {

// The rule stored under `key`, when the map holds one with a non-empty order.
const PriorityRule* FindUsable(const std::optional<RuleMap>& rules, const std::string& key) {
  if (!rules) return nullptr;
  const auto it = rules->find(key);
  if (it == rules->end() || it->second.Empty()) return nullptr;
  return &it->second;
}

// The base's rules with the other's laid over them entry by entry. When the
// other has no entries the base's map is kept as it is, absent included.
std::optional<RuleMap> MergeRules(const std::optional<RuleMap>& base, const std::optional<RuleMap>& other) {
  if (!other || other->empty()) return base;
  RuleMap merged = base.value_or(RuleMap{});
  // An entry of the other replaces the base's even when its order is empty.
  for (const auto& [key, rule] : *other) merged.insert_or_assign(key, rule);
  return merged;
}

}  // namespace

std::vector<Backend> Priority::ResolveOrder(const std::string& app_id, const storeapi::Category& category) const {
  if (const PriorityRule* rule = FindUsable(App, app_id)) return *rule->Order;
  if (!category.empty()) {
    if (const PriorityRule* rule = FindUsable(Category, category)) return *rule->Order;
  }
  return Default.Order.value_or(std::vector<Backend>{});
}

Priority Priority::Merge(const Priority& other) const {
  Priority merged;
  // A user file never grants itself overrides: the flag is always the base's.
  merged.AllowUserOverride = AllowUserOverride;
  merged.Default = other.Default.Empty() ? Default : other.Default;
  merged.Category = MergeRules(Category, other.Category);
  merged.App = MergeRules(App, other.App);
  return merged;
}

std::string LicenseAcceptanceError::Text() const {
  std::string text = Backend + ": license acceptance required for: ";
  for (std::size_t i = 0; i < Packages.size(); ++i) {
    if (i > 0) text += ", ";
    text += Packages[i];
  }
  return text;
}

base::Error LicenseAcceptanceError::ToError() const { return base::Error::WithPayload(Text(), *this); }

}  // namespace storeapi
