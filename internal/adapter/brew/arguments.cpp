#include "internal/adapter/brew/arguments.h"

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

bool NamesFileOrAddress(std::string_view id) {
  return id.find("://") != std::string_view::npos || id.starts_with('/') || id.starts_with('.') ||
         id.starts_with('~') || id.ends_with(".rb");
}

}  // namespace brew
