// Store: registration, routing, settings, priorities and the pass-throughs
// that reach one backend directly.
#include "internal/core/service/store.h"

#include <set>

#include "internal/core/port/errors.h"
#include "pkg/base/quote.h"
#include "pkg/base/text.h"

namespace service {

using base::Error;
using base::Fail;
using base::Result;

// `ops` must not be null, as UpdateInProgress uses it unchecked. `priority` and `settings` may be
// null: the methods that need them then return an error. A null logger is replaced by the
// discarding one.
Store::Store(storeapi::Scope scope, Operations* ops, port::PriorityProvider* priority, port::SettingsStore* settings,
             const base::Logger* logger, storeapi::DaemonSettings cfg)
    : scope_(std::move(scope)),
      ops_(ops),
      priority_(priority),
      settings_(settings),
      logger_(logger != nullptr ? logger : &base::DiscardLogger()),
      cfg_(std::move(cfg)),
      return_freed_memory_(base::ReturnFreedMemory) {}

// Registering a name again replaces its backend. Get and All hand out the raw pointer after the
// lock is released, so the backend must outlive those uses.
void Store::Register(const storeapi::Backend& name, port::Backend* backend) {
  std::unique_lock lock(mu_);
  backends_[name] = backend;
}

// Replaces any earlier applier. It is not called here, so settings already in force reach it only
// with the next committed change.
void Store::SetSettingsApplier(SettingsApplier applier) {
  std::unique_lock lock(cfg_mu_);
  apply_cfg_ = std::move(applier);
}

void Store::SetSettingsValidator(SettingsValidator validator) {
  std::unique_lock lock(cfg_mu_);
  validate_cfg_ = std::move(validator);
}

bool Store::UpdateInProgress() const { return ops_->HasActive(storeapi::kOpUpdate); }

// --- routing ------------------------------------------------------------------

Result<port::Backend*> Store::Get(const storeapi::Backend& name) const {
  // The lock covers the lookup only; calls on the returned backend run without it.
  std::shared_lock lock(mu_);
  auto it = backends_.find(name);
  if (it == backends_.end()) return Fail(base::WithDetail(port::ErrBackendUnavailable, name));
  return it->second;
}

// Returns a copy of the list so that callers can make slow backend calls without holding `mu_`.
std::vector<NamedBackend> Store::All() const {
  std::shared_lock lock(mu_);
  std::vector<NamedBackend> out;
  out.reserve(backends_.size());
  for (const auto& [name, backend] : backends_) out.push_back({name, backend});
  return out;
}

// The disabled names are copied and `cfg_mu_` released before All takes `mu_`, so the two locks
// are not held together here.
std::vector<NamedBackend> Store::Discoverable() const {
  std::set<storeapi::Backend> disabled;
  {
    std::shared_lock lock(cfg_mu_);
    disabled.insert(cfg_.Sources.Disabled.begin(), cfg_.Sources.Disabled.end());
  }
  std::vector<NamedBackend> out;
  for (const NamedBackend& nb : All()) {
    if (!disabled.contains(nb.name)) out.push_back(nb);
  }
  return out;
}

// Asks the backends one after another in the order of All and stops at the first that lists the
// package. If two have it installed, the earlier one wins.
Result<storeapi::Backend> Store::ResolveInstalled(std::stop_token stop, const std::string& package_id) {
  for (const NamedBackend& nb : All()) {
    auto installed = nb.backend->ListInstalled(stop);
    // Two layers are checked: the call itself may have failed, or it may have succeeded without a
    // list.
    if (!installed || !installed->has_value()) continue;  // a failing backend is passed over
    for (const storeapi::InstalledPackage& pkg : **installed) {
      // Callers may pass either the package id or the application id, so both are compared.
      if (pkg.ID == package_id || pkg.AppID == package_id) return nb.name;
    }
  }
  return Fail(base::WithDetail(port::ErrPackageNotFound, package_id));
}

// Picks the first backend in priority order that is registered and reports itself available. With
// the order flatpak, nix and flatpak unavailable, the answer is nix. Having no provider, no
// matching rule and no available backend give different errors.
Result<storeapi::Backend> Store::ResolveBackendForInstall(const std::string& package_id,
                                                          const storeapi::Category& category) {
  if (priority_ == nullptr) return Fail("install requires --source: no priority provider configured");
  auto loaded = priority_->Load();
  if (!loaded) return Fail(base::Wrap("load priority", loaded.error()));
  const std::vector<storeapi::Backend> order = loaded->ResolveOrder(package_id, category);
  if (order.empty()) {
    return Fail("install requires --source: no matching priority rule for " + base::Quote(package_id));
  }
  for (const storeapi::Backend& name : order) {
    auto backend = Get(name);
    if (!backend) continue;  // names such as "distrobox" have no backend
    // A fresh signal: the availability probe is not the caller's to cancel.
    if ((*backend)->Info(std::stop_token{}).Available) return name;
  }
  return Fail("install: no available backend matches priority for " + base::Quote(package_id) +
              " (order=" + base::ListText(order) + ")");
}

// --- pass-throughs to one backend -----------------------------------------------

Result<std::optional<storeapi::Package>> Store::GetDetails(std::stop_token stop, const std::string& package_id,
                                                           const storeapi::Backend& backend) {
  // An empty backend name means the caller does not know where the package comes from, so the
  // installed packages are searched for it. That can query every backend, whereas a given name
  // goes straight to Get.
  storeapi::Backend name = backend;
  if (name.empty()) {
    auto resolved = ResolveInstalled(stop, package_id);
    if (!resolved) return Fail(resolved.error());
    name = *resolved;
  }
  auto b = Get(name);
  if (!b) return Fail(b.error());
  return (*b)->GetDetails(stop, package_id);
}

Result<NullableList<storeapi::AddonSummary>> Store::ListAddons(std::stop_token stop, const std::string& app_id,
                                                               const storeapi::Backend& backend) {
  // An unknown backend, or one without add-on support, yields an empty optional instead of an
  // error, unlike GetDetails, which passes the lookup error on.
  auto b = Get(backend);
  if (!b) return std::nullopt;
  auto* lister = dynamic_cast<port::AddonLister*>(*b);
  if (lister == nullptr) return std::nullopt;
  return lister->ListAddons(stop, app_id);
}

namespace {

// The AppImage backend's optional ability T, or the given error.
template <typename T>
Result<T*> AppImageAbility(const Result<port::Backend*>& backend, const char* missing) {
  // The lookup error takes precedence, so `missing` is reported only when the backend is
  // registered but does not implement T.
  if (!backend) return Fail(backend.error());
  auto* ability = dynamic_cast<T*>(*backend);
  if (ability == nullptr) return Fail(missing);
  return ability;
}

constexpr const char* kNoUpdateSource = "appimage backend does not support update source overrides";

}  // namespace

Result<void> Store::SetAppImageUpdateSource(std::stop_token stop, const std::string& app_name,
                                            const std::string& config_json) {
  // The ability is looked up on each call, so a backend registered later is picked up without
  // further wiring.
  auto c = AppImageAbility<port::UpdateSourceConfigurer>(Get(storeapi::kBackendAppImage), kNoUpdateSource);
  if (!c) return Fail(c.error());
  return (*c)->SetUpdateSource(stop, app_name, config_json);
}

Result<void> Store::ClearAppImageUpdateSource(std::stop_token stop, const std::string& app_name) {
  auto c = AppImageAbility<port::UpdateSourceConfigurer>(Get(storeapi::kBackendAppImage), kNoUpdateSource);
  if (!c) return Fail(c.error());
  return (*c)->ClearUpdateSource(stop, app_name);
}

Result<NullableList<storeapi::AppImageVersion>> Store::ListAppImageVersions(std::stop_token stop,
                                                                            const std::string& app_name) {
  // Listing and rollback use the same interface and differ only in the message given when it is
  // missing.
  auto v = AppImageAbility<port::VersionedBackend>(Get(storeapi::kBackendAppImage),
                                                   "appimage backend does not support versions");
  if (!v) return Fail(v.error());
  return (*v)->ListVersions(stop, app_name);
}

Result<void> Store::RollbackAppImage(std::stop_token stop, const std::string& app_name, const std::string& version) {
  auto v = AppImageAbility<port::VersionedBackend>(Get(storeapi::kBackendAppImage),
                                                   "appimage backend does not support rollback");
  if (!v) return Fail(v.error());
  return (*v)->Rollback(stop, app_name, version);
}

// --- settings -----------------------------------------------------------------

storeapi::DaemonSettings Store::GetDaemonSettings(std::stop_token) {
  // Returns a copy made under the lock, so the caller can read it while another thread commits new
  // settings.
  std::shared_lock lock(cfg_mu_);
  return cfg_;
}

Result<void> Store::SetDaemonSettings(std::stop_token stop, const storeapi::DaemonSettings& settings) {
  // Replaces everything, yet still goes through ChangeDaemonSettings so that it cannot interleave
  // with a partial change such as AcceptNixLicense.
  return ChangeDaemonSettings(stop, [&settings](storeapi::DaemonSettings& current) {
    current = settings;
    return base::Ok();
  });
}

// The read, the change and the save form one step: a change made by another
// caller in between would otherwise be overwritten by this one's stale copy.
Result<void> Store::ChangeDaemonSettings(std::stop_token stop, const SettingsChange& change) {
  // Held until the new settings have been applied, so changes also reach the backends in the order
  // in which they were saved. `cfg_mu_` is taken only briefly inside, which keeps readers from
  // waiting on the save.
  std::lock_guard serial(settings_change_mu_);
  const storeapi::DaemonSettings current = GetDaemonSettings(stop);
  storeapi::DaemonSettings updated = current;
  // The change edits a copy, so an error here leaves the settings in force untouched.
  if (auto changed = change(updated); !changed) return changed;
  return CommitSettings(current, updated);
}

// Runs in a fixed order: validate, save, publish in `cfg_`, apply. A failure in either of the
// first two returns before memory or backends change. The caller must hold `settings_change_mu_`,
// or `current` may be out of date.
Result<void> Store::CommitSettings(const storeapi::DaemonSettings& current, const storeapi::DaemonSettings& settings) {
  if (settings_ == nullptr) return Fail("settings store not configured");
  SettingsValidator validator;
  {
    std::shared_lock lock(cfg_mu_);
    // Copied so that the validator runs without `cfg_mu_` and may itself call GetDaemonSettings,
    // which takes that lock.
    validator = validate_cfg_;
  }
  if (validator) {
    if (auto valid = validator(current, settings); !valid) return valid;
  }
  // Saved before `cfg_` is replaced; the other way round, a failed save would leave the daemon
  // running on settings that are not stored.
  if (auto saved = settings_->Save(scope_, settings); !saved) {
    return Fail(base::Wrap("save daemon settings", saved.error()));
  }
  {
    std::unique_lock lock(cfg_mu_);
    cfg_ = settings;
  }
  ApplyLiveSettings(settings);
  return base::Ok();
}

// Pushes the policies to the Nix and Brew backends first, then calls the applier. A backend that
// is not registered or does not take a policy is skipped without an error, because the settings
// are already saved by now.
void Store::ApplyLiveSettings(const storeapi::DaemonSettings& settings) {
  if (auto nix = Get(storeapi::kBackendNix)) {
    if (auto* setter = dynamic_cast<port::NixPolicySetter*>(*nix)) setter->SetPolicy(settings.Backend.Nix);
  }
  if (auto brew = Get(storeapi::kBackendBrew)) {
    if (auto* setter = dynamic_cast<port::BrewPolicySetter*>(*brew)) setter->SetPolicy(settings.Backend.Brew);
  }
  SettingsApplier applier;
  {
    std::shared_lock lock(cfg_mu_);
    // Copied out for the same reason as the validator: the callback runs without `cfg_mu_`.
    applier = apply_cfg_;
  }
  if (applier) applier(settings);
}

Result<void> Store::AcceptNixLicense(std::stop_token stop, const std::vector<std::string>& packages) {
  // Returns early so that an empty request causes no save and no applying of settings.
  if (packages.empty()) return base::Ok();
  return ChangeDaemonSettings(stop, [&packages](storeapi::DaemonSettings& settings) {
    auto& accepted = settings.Backend.Nix.AcceptLicense;
    // Holds the accepted names and those added below, so repeats within one request are dropped
    // too. With "a" accepted, the request " a ", "b", "b" appends only "b".
    std::set<std::string> known(accepted.begin(), accepted.end());
    for (const std::string& raw : packages) {
      std::string name(base::TrimSpace(raw));
      if (name.empty() || known.contains(name)) continue;
      known.insert(name);
      // Appended to the list rather than rebuilt from the sorted set, which keeps the existing
      // order of the entries.
      accepted.push_back(std::move(name));
    }
    return base::Ok();
  });
}

// --- priorities ---------------------------------------------------------------

namespace {
constexpr const char* kNoPriorityProvider = "priority provider not configured";
}

// Store keeps no priority of its own: this method and ResolveBackendForInstall each ask the
// provider on every call.
Result<storeapi::EffectivePriority> Store::GetPriority(std::stop_token) {
  if (priority_ == nullptr) return Fail(kNoPriorityProvider);
  return priority_->Load();
}

Result<void> Store::SetPriority(std::stop_token, const storeapi::Priority& priority) {
  if (priority_ == nullptr) return Fail(kNoPriorityProvider);
  return priority_->Save(priority);
}

Result<void> Store::ResetPriority(std::stop_token) {
  if (priority_ == nullptr) return Fail(kNoPriorityProvider);
  return priority_->Reset();
}

}  // namespace service
