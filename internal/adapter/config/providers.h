// The configuration files behind the ports that Store is given.
#pragma once

#include "internal/adapter/config/files.h"
#include "internal/core/port/config.h"

namespace config {

// Saves changed daemon settings to the file of the daemon's scope.
class DaemonSettingsStore : public port::SettingsStore {
 public:
  explicit DaemonSettingsStore(Files files = Files()) : files_(std::move(files)) {}
  base::Result<void> Save(const storeapi::Scope& scope, const storeapi::DaemonSettings& settings) override;

 private:
  Files files_;
};

// The per-user daemon's priorities: the system file with the user's file laid
// over it. Saving is refused while the system file forbids user overrides.
class UserPriorityProvider : public port::PriorityProvider {
 public:
  explicit UserPriorityProvider(Files files = Files()) : files_(std::move(files)) {}
  base::Result<storeapi::EffectivePriority> Load() override;
  base::Result<void> Reset() override;
  base::Result<void> Save(const storeapi::Priority& priority) override;

 private:
  Files files_;
};

// The system daemon's priorities: the system file alone. The system daemon may
// always save; resetting removes the file so the built-in priority applies.
class SystemPriorityProvider : public port::PriorityProvider {
 public:
  explicit SystemPriorityProvider(Files files = Files()) : files_(std::move(files)) {}
  base::Result<storeapi::EffectivePriority> Load() override;
  base::Result<void> Reset() override;
  base::Result<void> Save(const storeapi::Priority& priority) override;

 private:
  Files files_;
};

}  // namespace config
