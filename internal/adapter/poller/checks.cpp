// One check: packages (refresh, collect, notice, automatic application) and
// the operating-system step.
#include <set>

#include "internal/adapter/poller/poller.h"

namespace poller {

namespace {

// Order and duplicates vanish in the set, so two checks can be compared by membership alone.
std::set<std::string> KeysOf(const std::vector<storeapi::UpdateInfo>& updates) {
  std::set<std::string> keys;
  for (const storeapi::UpdateInfo& u : updates) keys.insert(UpdateKey(u));
  return keys;
}

// True when something is pending that the last remembered set lacked. With {a, b} remembered, {b}
// gives false and {b, c} gives true. Without a remembered set everything is new.
bool HasNewKey(const std::set<std::string>& keys, const std::optional<std::set<std::string>>& last) {
  if (!last || last->empty()) return true;
  for (const std::string& k : keys) {
    if (!last->contains(k)) return true;
  }
  return false;
}

// "staged:<version><digest>", "available:<version>" or empty.
std::string OSSignature(const storeapi::OSStatus& status) {
  // The digest is part of the signature, so another build staged under the same version counts as
  // a change.
  if (status.Staged) return "staged:" + status.Staged->Version + status.Staged->Digest;
  if (status.UpdateAvailable) return "available:" + status.AvailableVersion;
  return "";
}

}  // namespace

void Poller::Tick(std::stop_token stop, bool from_ticker) {
  // One snapshot serves the whole check, so the choice to stay silent and the choice to apply rest
  // on the same setting.
  const Live live = Snapshot();
  const bool found = TickPackages(stop, live.auto_update);
  TickOS(stop);
  // With a schedule set, application is left to ApplyCron; a check that did not come from the
  // ticker never applies anything.
  if (from_ticker && found && live.auto_update && !live.schedule) ApplyUpdates(stop);
}

// Local updates come first, then remote ones, without removing duplicates. A source that fails is
// logged and adds nothing, so the other one's updates are still returned.
std::vector<storeapi::UpdateInfo> Poller::Collect(std::stop_token stop) {
  std::vector<storeapi::UpdateInfo> updates;
  if (cfg_.check_updater != nullptr) {
    auto local = cfg_.check_updater->CheckUpdates(stop);
    if (local) {
      updates = std::move(*local);
    } else {
      log_.Warn("poller local check failed", {{"error", local.error()}});
    }
  }
  if (cfg_.remote_check_updater != nullptr) {
    auto remote = cfg_.remote_check_updater->CheckUpdates(stop);
    if (remote) {
      updates.insert(updates.end(), remote->begin(), remote->end());
    } else {
      log_.Debug("poller remote check failed", {{"error", remote.error()}});
    }
  }
  return updates;
}

bool Poller::TickPackages(std::stop_token stop, bool auto_update) {
  if (cfg_.check_updater != nullptr) {
    // A failed refresh does not end the check; the updates are collected all the same.
    if (auto r = cfg_.check_updater->Refresh(stop); !r) {
      log_.Warn("poller refresh failed", {{"scope", cfg_.scope}, {"error", r.error()}});
    }
  }
  const std::vector<storeapi::UpdateInfo> updates = Collect(stop);
  const std::string sig = UpdatesSignature(updates);
  std::set<std::string> keys = KeysOf(updates);

  if (updates.empty()) {
    log_.Debug("poller: no updates", {{"scope", cfg_.scope}});
    // Id 0 stands for no notice shown. A failed Close is only logged and the memory is cleared
    // anyway, so the next update found counts as new.
    if (cfg_.notifier != nullptr && last_notify_id_ != 0) {
      if (auto r = cfg_.notifier->Close(stop, last_notify_id_); !r) {
        log_.Debug("poller close notification failed", {{"error", r.error()}});
      }
    }
    last_sig_.clear();
    last_notify_id_ = 0;
    last_keys_.reset();
    return false;
  }

  log_.Info("poller found updates", {{"scope", cfg_.scope}, {"count", updates.size()}});
  // The result says whether updates were found, not whether the user was told, so automatic
  // application works without a notifier too.
  if (cfg_.notifier == nullptr) return true;

  // The first two branches leave the memory alone. Once they no longer hold, the set is compared
  // with the last one remembered, and updates found meanwhile can still be announced.
  if (auto_update) {
    log_.Debug("poller: auto-update on, applying without notifying", {{"scope", cfg_.scope}});
  } else if (ApplyBusy(stop)) {
    log_.Debug("poller: update in progress, suppressing notification", {{"scope", cfg_.scope}});
  } else if (sig == last_sig_) {
    log_.Debug("poller: update set unchanged, skipping notification", {{"scope", cfg_.scope}});
  } else if (HasNewKey(keys, last_keys_)) {
    // Passing the last id lets the new notice replace the one on screen instead of adding a
    // second.
    auto id = cfg_.notifier->NotifyUpdates(stop, cfg_.scope, updates, last_notify_id_);
    if (!id) {
      // The memory stays as it was, so the next check tries again.
      log_.Warn("poller notify failed", {{"error", id.error()}});
      return true;
    }
    last_sig_ = sig;
    last_notify_id_ = *id;
    last_keys_ = std::move(keys);
  } else {
    // Updates went away or only versions changed: nothing new to tell.
    log_.Debug("poller: only removals since last notify, skipping", {{"scope", cfg_.scope}});
    // Remembering the smaller set makes a returning update new again: after {a, b} and then {a},
    // another {a, b} is announced. The notice id is kept, so that announcement replaces the old
    // notice.
    last_sig_ = sig;
    last_keys_ = std::move(keys);
  }
  return true;
}

// The remote side is asked only when the local one is not busy.
bool Poller::ApplyBusy(std::stop_token stop) {
  if (cfg_.busy_checker != nullptr && cfg_.busy_checker->UpdateInProgress()) return true;
  return cfg_.remote_busy_checker != nullptr && cfg_.remote_busy_checker->UpdateInProgress(stop);
}

void Poller::ApplyUpdates(std::stop_token stop) {
  // Only this daemon's own update operations hold back its own application.
  if (cfg_.busy_checker != nullptr && cfg_.busy_checker->UpdateInProgress()) {
    log_.Debug("poller: auto-update already running, skipping tick", {{"scope", cfg_.scope}});
    return;
  }
  if (cfg_.check_updater == nullptr) return;
  auto op = cfg_.check_updater->ApplyAllUpdates(stop);
  if (!op) {
    log_.Warn("poller auto-update failed", {{"error", op.error()}});
    return;
  }
  log_.Info("poller auto-update kicked off", {{"op", *op}});
}

void Poller::ApplyCron(std::stop_token stop) {
  // The setting is read at each firing, so a schedule does nothing while automatic updates are
  // off.
  if (!Snapshot().auto_update) return;
  log_.Info("poller cron fired", {{"scope", cfg_.scope}});
  ApplyUpdates(stop);
}

void Poller::TickOS(std::stop_token stop) {
  const OSFlags flags = OSSnapshot();
  // The two paths exclude each other. With an upgrader and checks enabled, this process checks and
  // may stage but shows no notice; otherwise it reports the remote status, provided there is a
  // notifier, which NotifyOS uses without testing it.
  if (cfg_.os_upgrader != nullptr && flags.check) {
    auto status = cfg_.os_upgrader->CheckUpgrade(stop);
    if (!status) {
      log_.Warn("poller os check failed", {{"error", status.error()}});
      return;
    }
    if (!status->UpdateAvailable) {
      log_.Debug("poller: os up to date");
      return;
    }
    log_.Info("poller found os update", {{"version", status->AvailableVersion}, {"auto", flags.auto_stage}});
    if (!flags.auto_stage) return;
    // Keeps later checks from starting another upgrade while a staged one is present.
    if (status->Staged) {
      log_.Debug("poller: os update already staged");
      return;
    }
    auto op = cfg_.os_upgrader->Upgrade(stop);
    if (!op) {
      log_.Warn("poller os auto-stage failed", {{"error", op.error()}});
      return;
    }
    log_.Info("poller staging os update", {{"op", *op}});
  } else if (cfg_.remote_os_statuser != nullptr && cfg_.notifier != nullptr) {
    auto status = cfg_.remote_os_statuser->Status(stop);
    if (!status) {
      log_.Debug("poller remote os status failed", {{"error", status.error()}});
      return;
    }
    NotifyOS(stop, *status);
  }
}

void Poller::NotifyOS(std::stop_token stop, const storeapi::OSStatus& status) {
  const std::string sig = OSSignature(status);
  // Nothing is staged or available any more, so the old notice is closed and forgotten even if
  // closing fails.
  if (sig.empty()) {
    if (last_os_notify_id_ != 0) {
      if (auto r = cfg_.notifier->Close(stop, last_os_notify_id_); !r) {
        log_.Debug("poller close os notification failed", {{"error", r.error()}});
      }
    }
    last_os_sig_.clear();
    last_os_notify_id_ = 0;
    return;
  }
  if (sig == last_os_sig_) {
    log_.Debug("poller: os state unchanged, skipping notification");
    return;
  }
  // Going from available to staged changes the signature, and the new text replaces the same
  // notice. After a failure both remembered values stay as they were, so the next check tries
  // again.
  auto id = cfg_.notifier->NotifyOS(stop, status, last_os_notify_id_);
  if (!id) {
    log_.Warn("poller os notify failed", {{"error", id.error()}});
    return;
  }
  last_os_sig_ = sig;
  last_os_notify_id_ = *id;
}

}  // namespace poller
