/*
 * Builds one shared provider object of each kind and finds them by linear search, either by exact
 * name or by the start of embedded update information. The free functions forward to a single
 * process-wide registry, so their callers share the same provider objects.
 */
#include "internal/adapter/appimage/providers/registry.h"

#include "internal/adapter/appimage/providers/ftp.h"
#include "internal/adapter/appimage/providers/gitea.h"
#include "internal/adapter/appimage/providers/github.h"
#include "internal/adapter/appimage/providers/gitlab.h"
#include "internal/adapter/appimage/providers/static_file.h"
#include "internal/adapter/appimage/providers/zsync.h"
#include "pkg/base/quote.h"
#include "pkg/base/text.h"

namespace providers {

Registry::Registry(Options options) {
  // The order is part of the interface: All() exposes it, and ForEmbedded returns the first match.
  providers_ = {
      std::make_shared<StaticFile>(options),
      std::make_shared<GitHub>(options),
      std::make_shared<GitLab>(options),
      std::make_shared<Codeberg>(options),
      std::make_shared<Forgejo>(options),
      std::make_shared<FTP>(options.ftp),
      std::make_shared<Zsync>(),
  };
}

base::Result<ProviderPtr> Registry::ByName(std::string_view name) const {
  for (const ProviderPtr& provider : providers_) {
    if (provider->Name() == name) return provider;
  }
  return base::Fail("unknown update provider " + base::Quote(name));
}

ProviderPtr Registry::ForEmbedded(std::string_view update_info) const {
  const std::string_view trimmed = base::TrimSpace(update_info);
  for (const ProviderPtr& provider : providers_) {
    const std::string_view prefix = provider->EmbeddedPrefix();
    // Every text starts with an empty prefix, so without the first test a provider that reads no
    // embedded information would match anything.
    if (!prefix.empty() && trimmed.starts_with(prefix)) return provider;
  }
  return nullptr;
}

const Registry& DefaultRegistry() {
  // A function-local static is initialised once, even when several threads make the first call
  // together.
  static const Registry registry;
  return registry;
}

const std::vector<ProviderPtr>& All() { return DefaultRegistry().All(); }

base::Result<ProviderPtr> ByName(std::string_view name) { return DefaultRegistry().ByName(name); }

ProviderPtr ForEmbedded(std::string_view update_info) { return DefaultRegistry().ForEmbedded(update_info); }

}  // namespace providers
