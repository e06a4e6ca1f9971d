/*
 * Puts the settings and priority ports on top of Files. Each method hands its work to files_ and
 * passes errors back unchanged; only the user-level Save and the system-level Load add a step of
 * their own.
 */
#include "internal/adapter/config/providers.h"

namespace config {

base::Result<void> DaemonSettingsStore::Save(const storeapi::Scope& scope, const storeapi::DaemonSettings& settings) {
  return files_.SaveDaemonSettings(scope, settings);
}

base::Result<storeapi::EffectivePriority> UserPriorityProvider::Load() { return files_.LoadEffective(); }

base::Result<void> UserPriorityProvider::Reset() { return files_.ResetUser(); }

base::Result<void> UserPriorityProvider::Save(const storeapi::Priority& priority) {
  // Loaded for this save rather than kept from an earlier Load(). If it fails, the save stops here
  // and nothing is written.
  base::Result<storeapi::Priority> system = files_.LoadSystem();
  if (!system) return base::Fail(system.error());
  if (!system->AllowUserOverride) return base::Fail(ErrUserOverrideDisabled);
  return files_.SaveUser(priority);
}

base::Result<storeapi::EffectivePriority> SystemPriorityProvider::Load() {
  base::Result<storeapi::Priority> system = files_.LoadSystem();
  if (!system) return base::Fail(system.error());
  storeapi::EffectivePriority effective;
  // Fills only the Priority base part; whatever EffectivePriority adds to it keeps its default.
  static_cast<storeapi::Priority&>(effective) = std::move(*system);
  return effective;
}

base::Result<void> SystemPriorityProvider::Reset() { return files_.ResetSystem(); }

base::Result<void> SystemPriorityProvider::Save(const storeapi::Priority& priority) {
  return files_.SaveSystem(priority);
}

}  // namespace config
