// Recording stand-ins for the poller's ports. The poller's thread calls them
// while the test thread sets them up and reads them, so each guards its state.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/adapter/poller/ports.h"

namespace poller {

// The id doubles as the name, so it is copied into both fields; the other strings are moved
// because each is used once. Two calls that differ only in `version` give the same package under a
// new version.
inline storeapi::UpdateInfo Update(std::string backend, std::string id, std::string version,
                                   std::string scope = "user") {
  storeapi::UpdateInfo u;
  u.Backend = std::move(backend);
  u.PackageID = id;
  u.Name = id;
  u.Scope = std::move(scope);
  u.NewVersion = std::move(version);
  return u;
}

class FakeStore : public CheckUpdater, public BusyChecker {
 public:
  // Public, so that a test can lock it and set a field that has no setter, such as `busy` or
  // `during_refresh`, while the poller's thread runs.
  std::mutex mu;
  std::vector<storeapi::UpdateInfo> updates;
  std::optional<base::Error> refresh_error, check_error, apply_error;
  bool busy = false;
  int refreshes = 0, checks = 0, applies = 0;
  std::function<void(std::stop_token)> during_refresh;  // runs inside Refresh, without the lock

  base::Result<void> Refresh(std::stop_token stop) override {
    std::function<void(std::stop_token)> hook;
    {
      std::lock_guard lock(mu);
      // Counted before the hook runs, so a test can poll Refreshes() to learn that a check has
      // begun and is still inside the hook.
      ++refreshes;
      // The hook is copied under the lock and called after it is released. A hook may block for
      // long; with `mu` held, a test that calls Refreshes() meanwhile would block as well.
      hook = during_refresh;
    }
    if (hook) hook(stop);
    std::lock_guard lock(mu);
    if (refresh_error) return base::Fail(*refresh_error);
    return base::Ok();
  }
  base::Result<std::vector<storeapi::UpdateInfo>> CheckUpdates(std::stop_token) override {
    std::lock_guard lock(mu);
    ++checks;
    if (check_error) return base::Fail(*check_error);
    return updates;
  }
  base::Result<std::string> ApplyAllUpdates(std::stop_token) override {
    std::lock_guard lock(mu);
    // A failed call counts too: if the first call fails, the second returns op-2.
    ++applies;
    if (apply_error) return base::Fail(*apply_error);
    return "op-" + std::to_string(applies);
  }
  bool UpdateInProgress() override {
    std::lock_guard lock(mu);
    return busy;
  }

  void Set(std::vector<storeapi::UpdateInfo> u) {
    std::lock_guard lock(mu);
    updates = std::move(u);
  }
  int Refreshes() {
    std::lock_guard lock(mu);
    return refreshes;
  }
  int Applies() {
    std::lock_guard lock(mu);
    return applies;
  }
};

class FakeRemote : public RemoteCheckUpdater, public RemoteBusyChecker {
 public:
  std::mutex mu;
  std::vector<storeapi::UpdateInfo> updates;
  std::optional<base::Error> check_error;
  bool busy = false;

  base::Result<std::vector<storeapi::UpdateInfo>> CheckUpdates(std::stop_token) override {
    std::lock_guard lock(mu);
    if (check_error) return base::Fail(*check_error);
    return updates;
  }
  bool UpdateInProgress(std::stop_token) override {
    std::lock_guard lock(mu);
    return busy;
  }
};

// `error` and `status` serve both CheckUpgrade and Status, so the counters are what tells which of
// the two the poller asked.
class FakeOS : public OSUpgrader, public RemoteOSStatuser {
 public:
  std::mutex mu;
  storeapi::OSStatus status;
  std::optional<base::Error> error, upgrade_error;
  int checks = 0, upgrades = 0, statuses = 0;

  base::Result<storeapi::OSStatus> CheckUpgrade(std::stop_token) override {
    std::lock_guard lock(mu);
    ++checks;
    if (error) return base::Fail(*error);
    return status;
  }
  base::Result<std::string> Upgrade(std::stop_token) override {
    std::lock_guard lock(mu);
    ++upgrades;
    if (upgrade_error) return base::Fail(*upgrade_error);
    return "os-op";
  }
  base::Result<storeapi::OSStatus> Status(std::stop_token) override {
    std::lock_guard lock(mu);
    ++statuses;
    if (error) return base::Fail(*error);
    return status;
  }
  void Set(storeapi::OSStatus s) {
    std::lock_guard lock(mu);
    status = std::move(s);
  }
};

// One call to the notifier, as text: "updates 2 replaces 0 -> 1", "os replaces 0 -> 2", "close 1".
class FakeNotifier : public Notifier {
 public:
  base::Result<NotificationID> NotifyUpdates(std::stop_token, const storeapi::Scope&,
                                             const std::vector<storeapi::UpdateInfo>& updates,
                                             NotificationID replaces) override {
    return Record("updates " + std::to_string(updates.size()) + " replaces " + std::to_string(replaces));
  }
  base::Result<NotificationID> NotifyOS(std::stop_token, const storeapi::OSStatus&,
                                        NotificationID replaces) override {
    return Record("os replaces " + std::to_string(replaces));
  }
  base::Result<void> Close(std::stop_token, NotificationID id) override {
    std::lock_guard lock(mu_);
    // Recorded before the failure is looked at, and without a suffix, so a failed close reads the
    // same as one that worked.
    calls_.push_back("close " + std::to_string(id));
    if (fail_next_) return base::Fail(*std::exchange(fail_next_, std::nullopt));
    return base::Ok();
  }

  // Makes one call fail, whichever comes first; the exchange that reads the error also clears it.
  // The errors in the other fakes stay until a test resets them.
  void FailNext(std::string text) {
    std::lock_guard lock(mu_);
    fail_next_ = base::Error(std::move(text));
  }
  // The calls since the last Take.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  // A failed call takes no number: after "replaces 0 -> failed" the next notice still gets the id
  // it would have had.
  base::Result<NotificationID> Record(std::string call) {
    std::lock_guard lock(mu_);
    if (fail_next_) {
      calls_.push_back(call + " -> failed");
      return base::Fail(*std::exchange(fail_next_, std::nullopt));
    }
    ++next_id_;
    calls_.push_back(call + " -> " + std::to_string(next_id_));
    return next_id_;
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
  std::optional<base::Error> fail_next_;
  // Raised before use, so the first notice is 1 and 0 stays free to mean that there is none to
  // replace.
  NotificationID next_id_ = 0;
};

}  // namespace poller
