// Fake backends for Store tests: each kind offers exactly the optional
// abilities of the real backend of that kind, and records what it was asked.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/port/backend.h"
#include "internal/core/port/config.h"

namespace service::testutil {

using base::Result;
using storeapi::NullableList;

// A test sets the public answer fields, hands the fake to the code under test, then reads Calls()
// to see what was asked and in what order. The answer fields have no lock, which is why they must
// be set beforehand; only the call log may be used from several threads at once. Not every method
// records itself, so a missing entry does not always mean a missing call.
class FakeBackend : public port::Backend {
 public:
  // `available` only changes what Info reports; the other methods answer as usual. To play a
  // backend that takes no part in updating, set apply_all to an error that wraps
  // ErrBackendUnavailable.
  explicit FakeBackend(std::string name, bool available = true) : name_(std::move(name)), available_(available) {}

  // Canned answers; set before the backend is used.
  Result<NullableList<storeapi::SearchResult>> search_result = NullableList<storeapi::SearchResult>{};
  Result<NullableList<storeapi::InstalledPackage>> installed = NullableList<storeapi::InstalledPackage>{};
  Result<NullableList<storeapi::UpdateInfo>> updates = NullableList<storeapi::UpdateInfo>{};
  Result<NullableList<storeapi::Repository>> repositories = NullableList<storeapi::Repository>{};
  Result<void> apply_all = base::Ok();
  Result<void> refresh = base::Ok();
  // When set, what Refresh does in place of answering `refresh`.
  std::function<Result<void>(std::stop_token)> refresh_work;
  Result<void> clean = base::Ok();
  // The answer of Install/Uninstall/ApplyUpdate/Reinstall for one package id.
  std::function<Result<void>(const std::string& package_id)> package_work = [](const std::string&) {
    return base::Ok();
  };

  Result<void> AddRepository(std::stop_token, const std::string& name, const std::string& url) override {
    Record("AddRepository " + name + " " + url);
    return base::Ok();
  }
  Result<void> ApplyAllUpdates(std::stop_token, const std::string&) override {
    Record("ApplyAllUpdates");
    return apply_all;
  }
  // The entry holds the package id and then the op id, so ApplyUpdate for "vlc" under operation
  // "7" is logged as "ApplyUpdate vlc op=7". Install, Reinstall and Uninstall use the same form.
  Result<void> ApplyUpdate(std::stop_token, const std::string& op, const std::string& id) override {
    Record("ApplyUpdate " + id + " op=" + op);
    // Runs after the call is recorded, so a failing package still appears in the log. It also runs
    // outside mu_, so package_work may block or call Calls() without a deadlock.
    return package_work(id);
  }
  Result<NullableList<storeapi::UpdateInfo>> CheckUpdates(std::stop_token) override {
    Record("CheckUpdates");
    return updates;
  }
  // Not recorded, like ListInstalled, ListRepositories and Refresh; a test that must notice a
  // Refresh can do so from refresh_work.
  Result<void> Clean(std::stop_token) override { return clean; }
  // Finds every id it is asked for, with only ID and Backend filled in, so it cannot play a
  // missing package.
  Result<std::optional<storeapi::Package>> GetDetails(std::stop_token, const std::string& id) override {
    Record("GetDetails " + id);
    storeapi::Package p;
    p.ID = id;
    p.Backend = name_;
    return p;
  }
  // Name and availability come from the constructor; the rest is fixed.
  storeapi::BackendInfo Info(std::stop_token) override {
    Record("Info");
    return {name_, available_, "1.0", "user", false};
  }
  Result<void> Install(std::stop_token, const std::string& op, const std::string& id) override {
    Record("Install " + id + " op=" + op);
    return package_work(id);
  }
  Result<NullableList<storeapi::InstalledPackage>> ListInstalled(std::stop_token) override { return installed; }
  Result<NullableList<storeapi::Repository>> ListRepositories(std::stop_token) override { return repositories; }
  // refresh_work receives the caller's stop token, so a test can hold a refresh open and see
  // whether a stop request reaches it. An unset std::function tests false and falls back to the
  // canned answer.
  Result<void> Refresh(std::stop_token stop) override { return refresh_work ? refresh_work(stop) : refresh; }
  Result<void> Reinstall(std::stop_token, const std::string& op, const std::string& id) override {
    Record("Reinstall " + id + " op=" + op);
    return package_work(id);
  }
  Result<void> RemoveRepository(std::stop_token, const std::string& name) override {
    Record("RemoveRepository " + name);
    return base::Ok();
  }
  Result<NullableList<storeapi::SearchResult>> Search(std::stop_token, const std::string& query) override {
    Record("Search " + query);
    return search_result;
  }
  Result<void> Uninstall(std::stop_token, const std::string& op, const std::string& id) override {
    Record("Uninstall " + id + " op=" + op);
    return package_work(id);
  }

  // Returns a copy made under the lock, so a test can walk it while other threads go on recording.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 protected:
  // Entries land in the order in which the threads get the lock, so calls made in parallel have no
  // fixed order in the log.
  void Record(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Set only by the constructor, and therefore read without a lock.
  std::string name_;
  bool available_;

 private:
  // Mutable so that the const Calls() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// The inherited interfaces are the point of this class: a dynamic_cast from port::Backend succeeds
// for exactly these, so adding or dropping one changes which path the code under test takes.
class FakeFlatpak : public FakeBackend,
                    public port::BatchBackend,
                    public port::RefInstaller,
                    public port::AddonLister,
                    public port::CategoryLister,
                    public port::CategorySearcher {
 public:
  FakeFlatpak() : FakeBackend("flatpak") {}
  Result<NullableList<storeapi::AddonSummary>> addons = NullableList<storeapi::AddonSummary>{};
  Result<NullableList<storeapi::CategoryCount>> categories = NullableList<storeapi::CategoryCount>{};
  Result<NullableList<storeapi::SearchResult>> category_results = NullableList<storeapi::SearchResult>{};

  // Logs only how many ids came, neither the ids nor the op id: a batch of three gives
  // "ApplyUpdateBatch 3". The other batch calls here do the same.
  Result<void> ApplyUpdateBatch(std::stop_token, const std::string&, const std::vector<std::string>& ids) override {
    Record("ApplyUpdateBatch " + std::to_string(ids.size()));
    return base::Ok();
  }
  Result<void> InstallBatch(std::stop_token, const std::string&, const std::vector<std::string>& ids) override {
    Record("InstallBatch " + std::to_string(ids.size()));
    return base::Ok();
  }
  Result<void> UninstallBatch(std::stop_token, const std::string&, const std::vector<std::string>& ids) override {
    Record("UninstallBatch " + std::to_string(ids.size()));
    return base::Ok();
  }
  Result<void> InstallFlatpakref(std::stop_token, const std::string& op, const std::string& text) override {
    // Logs the length of the text in place of the text, which keeps the entry on one line: a
    // 12-byte ref gives "bytes=12".
    Record("InstallFlatpakref op=" + op + " bytes=" + std::to_string(text.size()));
    return base::Ok();
  }
  Result<NullableList<storeapi::AddonSummary>> ListAddons(std::stop_token, const std::string& app) override {
    Record("ListAddons " + app);
    return addons;
  }
  Result<NullableList<storeapi::CategoryCount>> ListCategories(std::stop_token) override { return categories; }
  Result<NullableList<storeapi::SearchResult>> SearchByCategory(std::stop_token, const std::string& c) override {
    Record("SearchByCategory " + c);
    return category_results;
  }
};

// Batch calls succeed without being recorded, so a test can tell them from single calls only by
// the lack of per-package entries.
class FakeNix : public FakeBackend, public port::BatchBackend, public port::NixPolicySetter {
 public:
  FakeNix() : FakeBackend("nix") {}
  Result<void> ApplyUpdateBatch(std::stop_token, const std::string&, const std::vector<std::string>&) override {
    return base::Ok();
  }
  Result<void> InstallBatch(std::stop_token, const std::string&, const std::vector<std::string>&) override {
    return base::Ok();
  }
  Result<void> UninstallBatch(std::stop_token, const std::string&, const std::vector<std::string>&) override {
    return base::Ok();
  }
  // Keeps each policy in order of arrival, so a test can count changes as well as read the last
  // one. Hold policy_mu to read `policies` while setters may still run.
  void SetPolicy(const storeapi::NixPolicy& policy) override {
    std::lock_guard lock(policy_mu);
    policies.push_back(policy);
  }
  std::mutex policy_mu;
  std::vector<storeapi::NixPolicy> policies;
};

class FakeAppImage : public FakeBackend, public port::VersionedBackend, public port::UpdateSourceConfigurer {
 public:
  FakeAppImage() : FakeBackend("appimage") {}
  // Wraps an empty vector where the other fakes default-construct the list, so the answer is a
  // list that is present but holds no versions.
  Result<NullableList<storeapi::AppImageVersion>> ListVersions(std::stop_token, const std::string&) override {
    return NullableList<storeapi::AppImageVersion>{std::vector<storeapi::AppImageVersion>{}};
  }
  Result<void> Rollback(std::stop_token, const std::string& app, const std::string& version) override {
    Record("Rollback " + app + " " + version);
    return base::Ok();
  }
  Result<void> ClearUpdateSource(std::stop_token, const std::string& app) override {
    Record("ClearUpdateSource " + app);
    return base::Ok();
  }
  // The JSON is logged exactly as it came and is not parsed, so malformed text is accepted too.
  Result<void> SetUpdateSource(std::stop_token, const std::string& app, const std::string& json) override {
    Record("SetUpdateSource " + app + " " + json);
    return base::Ok();
  }
};

class FakeBrew : public FakeBackend, public port::BrewPolicySetter {
 public:
  FakeBrew() : FakeBackend("brew") {}
  // Keeps only the newest policy and takes no lock, so read last_policy once the call that sets it
  // has finished. It is empty until the first call.
  void SetPolicy(const storeapi::BrewPolicy& policy) override { last_policy = policy; }
  std::optional<storeapi::BrewPolicy> last_policy;
};

// A priority provider over a fixed priority (or a load failure).
class FakePriorityProvider : public port::PriorityProvider {
 public:
  // Put an error here to make Load fail. Reset and Save succeed without touching it, so a later
  // Load still gives this value, not the saved one.
  Result<storeapi::EffectivePriority> loaded = storeapi::EffectivePriority{};
  Result<storeapi::EffectivePriority> Load() override { return loaded; }
  Result<void> Reset() override { return base::Ok(); }
  Result<void> Save(const storeapi::Priority&) override { return base::Ok(); }
};

// A settings store that records every save, optionally failing.
class FakeSettingsStore : public port::SettingsStore {
 public:
  Result<void> Save(const storeapi::Scope& scope, const storeapi::DaemonSettings& s) override {
    std::lock_guard lock(mu);
    // Tested before the push, so a failed save leaves no entry in `saves`.
    if (fail) return base::Fail("disk full");
    saves.push_back({scope, s});
    return base::Ok();
  }
  // Guards `fail` and `saves`; a test must hold it to touch either while saves may be running.
  std::mutex mu;
  bool fail = false;
  std::vector<std::pair<storeapi::Scope, storeapi::DaemonSettings>> saves;
};

}  // namespace service::testutil
