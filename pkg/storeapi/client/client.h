// Calls a store daemon's bus interface from another process.
//
//   auto client = storeapi::NewSystemClient();     // the system daemon's store interface
//   auto updates = (*client)->CheckUpdates(stop);  // Result<std::vector<UpdateInfo>>
//
// Every call takes a stop_token first, sends its arguments as texts, waits for
// the reply without a time limit of its own until the token is signalled, and
// decodes the JSON reply into the records of records.h. Errors carry the
// operation's short name ("check updates: ...", "check updates unmarshal: ...");
// a daemon's failure arrives with the daemon's own text.
//
// SubscribeOperations hands the daemon's operation signals to callbacks, on a
// listener thread of its own, in the order they arrive. Only signals sent by
// the owner of the target's bus name from its object are seen. A client
// subscribes at most once; Close ends the subscription. The bus connection is
// the process's shared one and stays open.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/bus/connection.h"
#include "pkg/storeapi/client/operation_signals.h"
#include "pkg/storeapi/records.h"

namespace storeapi {

// Where a client calls.
struct Target {
  std::string service_name;    // bus name
  std::string object_path;
  std::string interface_name;
  bus::BusKind bus = bus::BusKind::kSystem;
};

class Client {
 public:
  Client(Target target, std::shared_ptr<bus::Connection> conn);
  // Ends the subscription, if any.
  virtual ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Target& target() const { return tgt_; }

  base::Result<std::vector<SearchResult>> Search(std::stop_token stop, const std::string& query);
  base::Result<std::vector<SearchResult>> SearchByCategory(std::stop_token stop, const std::string& category);
  base::Result<Package> GetDetails(std::stop_token stop, const std::string& id, const Backend& backend);
  base::Result<std::vector<AddonSummary>> ListAddons(std::stop_token stop, const std::string& id,
                                                     const Backend& backend);

  // These give the id of the operation the daemon started.
  base::Result<std::string> Install(std::stop_token stop, const std::string& id, const Backend& backend);
  base::Result<std::string> InstallFlatpakref(std::stop_token stop, const std::string& flatpakref);
  base::Result<std::string> Uninstall(std::stop_token stop, const std::string& id, const Backend& backend);
  base::Result<std::string> Reinstall(std::stop_token stop, const std::string& id, const Backend& backend);
  base::Result<std::string> ApplyUpdate(std::stop_token stop, const std::string& id, const Backend& backend);
  base::Result<std::string> ApplyAllUpdates(std::stop_token stop);
  base::Result<std::string> InstallBatch(std::stop_token stop, const std::vector<std::string>& ids,
                                         const Backend& backend);
  base::Result<std::string> UninstallBatch(std::stop_token stop, const std::vector<std::string>& ids,
                                           const Backend& backend);
  base::Result<std::string> ApplyUpdateBatch(std::stop_token stop, const std::vector<std::string>& ids,
                                             const Backend& backend);

  base::Result<std::vector<UpdateInfo>> CheckUpdates(std::stop_token stop);
  base::Result<std::vector<Operation>> ListActiveOperations(std::stop_token stop);
  base::Result<std::vector<InstalledPackage>> ListInstalled(std::stop_token stop);
  base::Result<std::vector<Repository>> ListRepositories(std::stop_token stop, const Backend& backend);
  base::Result<bool> AddRepository(std::stop_token stop, const Backend& backend, const std::string& name,
                                   const std::string& url);
  base::Result<bool> RemoveRepository(std::stop_token stop, const Backend& backend, const std::string& name);
  base::Result<std::vector<BackendInfo>> ListBackends(std::stop_token stop);
  base::Result<std::vector<CategoryCount>> ListCategories(std::stop_token stop);
  base::Result<void> Refresh(std::stop_token stop);
  base::Result<void> Clean(std::stop_token stop);

  base::Result<EffectivePriority> GetPriority(std::stop_token stop);
  base::Result<void> SetPriority(std::stop_token stop, const Priority& priority);
  base::Result<void> ResetPriority(std::stop_token stop);
  base::Result<DaemonSettings> GetDaemonSettings(std::stop_token stop);
  // The daemon lays the given settings over its current ones.
  base::Result<void> SetDaemonSettings(std::stop_token stop, const DaemonSettings& settings);
  base::Result<void> AcceptNixLicense(std::stop_token stop, const std::vector<std::string>& packages);

  // `source_json` is sent as it is.
  base::Result<void> SetAppImageUpdateSource(std::stop_token stop, const std::string& app,
                                             const std::string& source_json);
  base::Result<void> ClearAppImageUpdateSource(std::stop_token stop, const std::string& app);
  base::Result<std::vector<AppImageVersion>> ListAppImageVersions(std::stop_token stop, const std::string& app);
  base::Result<void> RollbackAppImage(std::stop_token stop, const std::string& app, const std::string& version);

  // True when org.freedesktop.DBus.Peer.Ping on the target's name and path succeeds.
  bool IsAvailable();

  // Starts handing the target's operation signals to the handlers (any may be
  // empty). Fails with "already subscribed" on a second call, also after Close.
  base::Result<void> SubscribeOperations(OperationProgressHandler progress, OperationCompletedHandler completed,
                                         UpdatesAvailableHandler updates, LicenseRequiredHandler license);
  // Ends the subscription, if any: no handler runs once it returns (unless it is
  // called from a handler). Always succeeds; closes nothing twice.
  base::Result<void> Close();

 protected:
  // Calls `member` of the target's interface on the target's name and path.
  base::Result<std::vector<bus::Value>> Call(std::stop_token stop, const std::string& member,
                                             std::vector<bus::Value> args = {});

 private:
  base::Result<std::string> BatchCall(std::stop_token stop, const std::string& member,
                                      const std::vector<std::string>& ids, const Backend& backend);

  const Target tgt_;
  const std::shared_ptr<bus::Connection> conn_;

  std::mutex mu_;  // guards the subscription below
  std::shared_ptr<bus::SignalQueue> sig_ch_;  // set on the first SubscribeOperations
  bool sig_closed_ = false;
  std::optional<bus::MatchId> match_;
  std::thread listener_;
};

inline constexpr char kSystemServiceName[] = "io.quillmoor.Store.System";
inline constexpr char kSystemObjectPath[] = "/io/quillmoor/Store/System";
inline constexpr char kSystemInterface[] = "io.quillmoor.Store.System";
inline constexpr char kSystemOSObjectPath[] = "/io/quillmoor/Store/System/OS";
inline constexpr char kSystemOSInterface[] = "io.quillmoor.Store.System.OS";

// The system daemon's store interface, on the system bus.
class SystemClient : public Client {
 public:
  using Client::Client;
};

// The system daemon's operating-system interface, on the system bus. The store
// operations inherited from Client call that interface too.
class SystemOSClient : public Client {
 public:
  using Client::Client;

  base::Result<OSStatus> Status(std::stop_token stop);
  base::Result<OSStatus> CheckUpgrade(std::stop_token stop);
  base::Result<std::string> Upgrade(std::stop_token stop);
  base::Result<std::string> Rollback(std::stop_token stop);
  base::Result<std::string> SwitchChannel(std::stop_token stop, const std::string& channel);

 private:
  base::Result<OSStatus> StatusCall(std::stop_token stop, const std::string& member);
};

// A client of type C (Client or one bound to a system interface) on the
// process's shared connection to the target's bus: "connecting to bus: %w".
template <class C = Client>
base::Result<std::unique_ptr<C>> NewClient(Target target) {
  auto conn = bus::Shared(target.bus);
  if (!conn) return base::Fail(base::Wrap("connecting to bus", conn.error()));
  return std::make_unique<C>(std::move(target), std::move(*conn));
}

Target SystemStoreTarget();
Target SystemOSTarget();
base::Result<std::unique_ptr<SystemClient>> NewSystemClient();
base::Result<std::unique_ptr<SystemOSClient>> NewSystemOSClient();

}  // namespace storeapi
