// The update providers in their fixed order, found by name or by the embedded
// update information they understand.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "internal/adapter/appimage/providers/provider.h"
#include "pkg/base/error.h"

namespace providers {

using ProviderPtr = std::shared_ptr<const UpdateProvider>;

// Holds one provider of each kind, all built with the same options. Immutable:
// any number of threads may use one registry.
class Registry {
 public:
  explicit Registry(Options options = {});

  // "static", "github", "gitlab", "codeberg", "forgejo", "ftp", "zsync".
  const std::vector<ProviderPtr>& All() const { return providers_; }

  // The provider of exactly that name.
  base::Result<ProviderPtr> ByName(std::string_view name) const;

  // The first provider whose embedded prefix begins the text (trimmed of
  // white space); null when none does.
  ProviderPtr ForEmbedded(std::string_view update_info) const;

 private:
  std::vector<ProviderPtr> providers_;
};

// The registry of the public services, built on first use.
const Registry& DefaultRegistry();

// The same three lookups on the default registry.
const std::vector<ProviderPtr>& All();
base::Result<ProviderPtr> ByName(std::string_view name);
ProviderPtr ForEmbedded(std::string_view update_info);

}  // namespace providers
