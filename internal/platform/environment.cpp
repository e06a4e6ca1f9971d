/*
 * Merges environment entries by the text before their first '=' and reads the process's own
 * entries from environ. The merge works on views into the caller's strings and copies just the
 * entries that survive.
 */
#include "internal/platform/environment.h"

#include <string_view>
#include <unordered_set>

extern char** environ;

namespace platform {
namespace {

// Without '=', find gives npos and the whole entry counts as the name.
std::string_view NameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::vector<std::string> MergeEnvironment(std::span<const std::string> inherited,
                                          std::span<const std::string> additions) {
  // Walk the additions from the back so the last one of each name is kept.
  std::unordered_set<std::string_view> added_names;
  std::vector<std::string_view> kept_additions;
  for (auto it = additions.rbegin(); it != additions.rend(); ++it) {
    if (it->find('=') == std::string::npos) continue;
    if (added_names.insert(NameOf(*it)).second) kept_additions.push_back(*it);
  }

  std::vector<std::string> merged;
  merged.reserve(inherited.size() + kept_additions.size());
  for (const std::string& entry : inherited) {
    if (!added_names.contains(NameOf(entry))) merged.push_back(entry);
  }
  // The kept additions were gathered back to front, so a second reverse walk restores their given
  // order.
  for (auto it = kept_additions.rbegin(); it != kept_additions.rend(); ++it) merged.emplace_back(*it);
  return merged;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  // environ may be null, for instance after clearenv; the result is then empty.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace platform
