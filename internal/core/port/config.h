// Where Store reaches its configuration: the priority rules and the daemon
// settings file. Declared beside the other ports so the configuration
// adapters implement them without depending on the core.
#pragma once

#include "pkg/base/error.h"
#include "pkg/storeapi/records.h"

namespace port {

// Loads, saves and resets the priority rules. Store loads again on every use.
class PriorityProvider {
 public:
  virtual ~PriorityProvider() = default;
  virtual base::Result<storeapi::EffectivePriority> Load() = 0;
  virtual base::Result<void> Reset() = 0;
  virtual base::Result<void> Save(const storeapi::Priority& priority) = 0;
};

// Writes changed daemon settings to the file of the daemon's scope.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual base::Result<void> Save(const storeapi::Scope& scope, const storeapi::DaemonSettings& settings) = 0;
};

}  // namespace port
