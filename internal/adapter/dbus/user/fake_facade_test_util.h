// A StoreFacade for server tests: canned answers, one shared failure switch,
// a gate that holds calls while the test keeps it closed, and a record of
// every call with its arguments.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/port/store_facade.h"
#include "pkg/base/quote.h"
#include "testing/gate.h"

namespace user::testutil {

using base::Result;
using storeapi::NullableList;

// Each override goes through Record, which writes the call down and then waits at the gate. Void,
// Value and Op add the failure switch on top of that and give the canned answer. Server threads
// may call it at the same time, so what changes during calls is kept under mu_, while the canned
// answers are only read.
class FakeFacade : public port::StoreFacade {
 public:
  // Canned answers; set before the facade is used.
  std::optional<base::Error> failure;   // every operation that can fail fails with it
  // A call held here is already in Calls(), so a test can close the gate and still see which calls
  // have arrived.
  testing_support::Gate gate;           // every call passes it once recorded
  storeapi::DaemonSettings settings = storeapi::DefaultDaemonSettings();
  // Left unset, the nullable lists reach the client as "null", while the plain vectors below reach
  // it as "[]".
  NullableList<storeapi::SearchResult> search;
  NullableList<storeapi::UpdateInfo> updates;
  NullableList<storeapi::InstalledPackage> installed;
  NullableList<storeapi::AddonSummary> addons;
  NullableList<storeapi::Repository> repositories;
  NullableList<storeapi::AppImageVersion> versions;
  std::vector<storeapi::Operation> operations;
  std::vector<storeapi::BackendInfo> backends;
  std::vector<storeapi::CategoryCount> categories;
  std::optional<storeapi::Package> details;
  storeapi::EffectivePriority priority;
  bool repository_result = true;  // what AddRepository and RemoveRepository give on success

  // What SetDaemonSettings and SetPriority were given.
  std::optional<storeapi::DaemonSettings> saved_settings;
  std::optional<storeapi::Priority> saved_priority;

  // Every call as "Name" followed by its arguments, each in Go %q form.
  std::vector<std::string> Calls() const {
    // Returns a copy made under the lock, so a test can read it while further calls are being
    // recorded.
    std::lock_guard lock(mu_);
    return calls_;
  }

  Result<void> AcceptNixLicense(std::stop_token s, const std::vector<std::string>& packages) override {
    return Void(s, "AcceptNixLicense " + List(packages));
  }
  Result<bool> AddRepository(std::stop_token s, const storeapi::Backend& b, const std::string& name,
                             const std::string& url) override {
    // Arguments are recorded in the order of the C++ signature, here backend, name, url.
    return Value(s, Args("AddRepository", {b, name, url}), repository_result);
  }
  Result<port::OpID> ApplyAllUpdates(std::stop_token s) override { return Op(s, "ApplyAllUpdates"); }
  Result<port::OpID> ApplyUpdate(std::stop_token s, const std::string& id, const storeapi::Backend& b) override {
    return Op(s, Args("ApplyUpdate", {id, b}));
  }
  Result<port::OpID> ApplyUpdateBatch(std::stop_token s, const std::vector<std::string>& ids,
                                      const storeapi::Backend& b) override {
    // For ids a and b with backend nix this records: ApplyUpdateBatch ["a" "b"] "nix".
    return Op(s, "ApplyUpdateBatch " + List(ids) + " " + base::Quote(b));
  }
  // The return type has no place for an error, so this call ignores the failure switch and answers
  // with the canned list even while failure is set.
  NullableList<storeapi::UpdateInfo> CheckUpdates(std::stop_token s) override {
    Record(s, "CheckUpdates");
    return updates;
  }
  Result<void> Clean(std::stop_token s) override { return Void(s, "Clean"); }
  Result<void> ClearAppImageUpdateSource(std::stop_token s, const std::string& app) override {
    return Void(s, Args("ClearAppImageUpdateSource", {app}));
  }
  storeapi::DaemonSettings GetDaemonSettings(std::stop_token s) override {
    Record(s, "GetDaemonSettings");
    // Taken only after Record has returned: Record locks mu_ itself, and std::mutex must not be
    // locked twice by one thread. The lock is needed because SetDaemonSettings may replace
    // settings meanwhile.
    std::lock_guard lock(mu_);
    return settings;
  }
  Result<std::optional<storeapi::Package>> GetDetails(std::stop_token s, const std::string& id,
                                                      const storeapi::Backend& b) override {
    return Value(s, Args("GetDetails", {id, b}), details);
  }
  Result<storeapi::EffectivePriority> GetPriority(std::stop_token s) override {
    return Value(s, "GetPriority", priority);
  }
  Result<port::OpID> Install(std::stop_token s, const std::string& id, const storeapi::Backend& b) override {
    return Op(s, Args("Install", {id, b}));
  }
  Result<port::OpID> InstallBatch(std::stop_token s, const std::vector<std::string>& ids,
                                  const storeapi::Backend& b) override {
    return Op(s, "InstallBatch " + List(ids) + " " + base::Quote(b));
  }
  Result<port::OpID> InstallFlatpakref(std::stop_token s, const std::string& ref) override {
    return Op(s, Args("InstallFlatpakref", {ref}));
  }
  std::vector<storeapi::Operation> ListActiveOperations(std::stop_token s) override {
    Record(s, "ListActiveOperations");
    return operations;
  }
  Result<NullableList<storeapi::AddonSummary>> ListAddons(std::stop_token s, const std::string& app,
                                                          const storeapi::Backend& b) override {
    return Value(s, Args("ListAddons", {app, b}), addons);
  }
  Result<NullableList<storeapi::AppImageVersion>> ListAppImageVersions(std::stop_token s,
                                                                       const std::string& app) override {
    return Value(s, Args("ListAppImageVersions", {app}), versions);
  }
  std::vector<storeapi::BackendInfo> ListBackends(std::stop_token s) override {
    Record(s, "ListBackends");
    return backends;
  }
  std::vector<storeapi::CategoryCount> ListCategories(std::stop_token s) override {
    Record(s, "ListCategories");
    return categories;
  }
  NullableList<storeapi::InstalledPackage> ListInstalled(std::stop_token s) override {
    Record(s, "ListInstalled");
    return installed;
  }
  Result<NullableList<storeapi::Repository>> ListRepositories(std::stop_token s, const storeapi::Backend& b) override {
    return Value(s, Args("ListRepositories", {b}), repositories);
  }
  Result<void> Refresh(std::stop_token s) override { return Void(s, "Refresh"); }
  Result<port::OpID> Reinstall(std::stop_token s, const std::string& id, const storeapi::Backend& b) override {
    return Op(s, Args("Reinstall", {id, b}));
  }
  Result<bool> RemoveRepository(std::stop_token s, const storeapi::Backend& b, const std::string& name) override {
    return Value(s, Args("RemoveRepository", {b, name}), repository_result);
  }
  Result<void> ResetPriority(std::stop_token s) override { return Void(s, "ResetPriority"); }
  Result<void> RollbackAppImage(std::stop_token s, const std::string& app, const std::string& version) override {
    return Void(s, Args("RollbackAppImage", {app, version}));
  }
  NullableList<storeapi::SearchResult> Search(std::stop_token s, const std::string& query) override {
    Record(s, Args("Search", {query}));
    return search;
  }
  NullableList<storeapi::SearchResult> SearchByCategory(std::stop_token s, const std::string& category) override {
    Record(s, Args("SearchByCategory", {category}));
    return search;
  }
  Result<void> SetAppImageUpdateSource(std::stop_token s, const std::string& app, const std::string& json) override {
    return Void(s, Args("SetAppImageUpdateSource", {app, json}));
  }
  // The given settings are not part of the recorded call; a test reads them from saved_settings.
  // They also replace settings, so a later GetDaemonSettings answers with them. When failure is
  // set neither member changes.
  Result<void> SetDaemonSettings(std::stop_token s, const storeapi::DaemonSettings& given) override {
    auto r = Void(s, "SetDaemonSettings");
    if (r) {
      std::lock_guard lock(mu_);
      saved_settings = given;
      settings = given;
    }
    return r;
  }
  Result<void> SetPriority(std::stop_token s, const storeapi::Priority& given) override {
    auto r = Void(s, "SetPriority");
    if (r) {
      std::lock_guard lock(mu_);
      // Only saved_priority changes; GetPriority goes on answering with the canned priority.
      saved_priority = given;
    }
    return r;
  }
  Result<port::OpID> Uninstall(std::stop_token s, const std::string& id, const storeapi::Backend& b) override {
    return Op(s, Args("Uninstall", {id, b}));
  }
  Result<port::OpID> UninstallBatch(std::stop_token s, const std::vector<std::string>& ids,
                                    const storeapi::Backend& b) override {
    return Op(s, "UninstallBatch " + List(ids) + " " + base::Quote(b));
  }

  // The operation id every operation call answers.
  static constexpr char kOpID[] = "0b5f8e8a-1d2c-4c3b-9a4e-5f6a7b8c9d0e";

 private:
  // Quoting keeps an empty argument visible: Install with id org.a and no backend is recorded as
  // Install "org.a" "".
  static std::string Args(const std::string& name, std::initializer_list<std::string> args) {
    std::string out = name;
    for (const std::string& a : args) out += " " + base::Quote(a);
    return out;
  }
  static std::string List(const std::vector<std::string>& items) {
    std::string out = "[";
    // A size above 1 means an item already follows the opening bracket, so the separating space is
    // left out before the first item. An empty list gives "[]".
    for (const std::string& i : items) out += (out.size() > 1 ? " " : "") + base::Quote(i);
    return out + "]";
  }

  void Record(std::stop_token stop, std::string call) {
    // An open call's work may be stopped (its caller leaving the bus); guarded
    // work, and the operations it starts, runs under a token never signalled.
    if (stop.stop_possible()) call += " (stoppable)";
    {
      // The lock ends with this block, before the gate. If it were held while waiting there, one
      // held call would keep the others from being recorded and would block Calls().
      std::lock_guard lock(mu_);
      calls_.push_back(std::move(call));
    }
    gate.Pass();
  }
  // The failure is looked at only after the gate has let the call through, so a refused call is
  // recorded and held like a successful one.
  Result<void> Void(std::stop_token stop, std::string call) {
    Record(stop, std::move(call));
    if (failure) return base::Fail(*failure);
    return base::Ok();
  }
  template <class T>
  Result<T> Value(std::stop_token stop, std::string call, const T& value) {
    Record(stop, std::move(call));
    if (failure) return base::Fail(*failure);
    return value;
  }
  Result<port::OpID> Op(std::stop_token stop, std::string call) {
    // The type is named explicitly because deduction would take kOpID for a character array
    // instead of an OpID.
    return Value<port::OpID>(stop, std::move(call), kOpID);
  }

  // Mutable so that Calls(), which is const, can lock it.
  mutable std::mutex mu_;  // guards calls_, settings, saved_settings and saved_priority
  std::vector<std::string> calls_;
};

}  // namespace user::testutil
