/*
 * Turns policy flags into environment assignments, puts caller values behind the end-of-options
 * marker, and judges package names by their spelling alone, without a look at the disk.
 */
#include "internal/adapter/brew/arguments.h"

#include <algorithm>
#include <ranges>

namespace brew {

std::vector<std::string> policyEnv(const storeapi::BrewPolicy& policy) {
  std::vector<std::string> env;
  if (policy.NoAutoUpdate) env.push_back("HOMEBREW_NO_AUTO_UPDATE=1");
  if (policy.NoAnalytics) env.push_back("HOMEBREW_NO_ANALYTICS=1");
  if (policy.NoInstallCleanup) env.push_back("HOMEBREW_NO_INSTALL_CLEANUP=1");
  return env;
}

std::vector<std::string> WithValues(std::vector<std::string> words, const std::vector<std::string>& values) {
  words.push_back(kEndOfOptions);
  words.insert(words.end(), values.begin(), values.end());
  return words;
}

namespace {

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@+._-").find(c) != std::string_view::npos;
}

bool IsNameElement(std::string_view element) {
  return !element.empty() && !element.starts_with('.') && std::ranges::all_of(element, IsNameCharacter);
}

}  // namespace

bool IsPackageName(std::string_view id) {
  // Both tests need the whole id, since '.' is a name character: "a..b" and "evil.rb" would pass
  // the element check below.
  if (id.find("..") != std::string_view::npos || id.ends_with(".rb")) return false;
  std::size_t elements = 0;
  // Splitting "a//b" or "a/b/" yields an empty element, which is refused; an empty id yields no
  // element and fails the count.
  for (auto element : std::views::split(id, '/')) {
    if (!IsNameElement(std::string_view(element.begin(), element.end()))) return false;
    ++elements;
  }
  return elements == 1 || elements == 3;  // a name, or user/repo/name
}

}  // namespace brew
