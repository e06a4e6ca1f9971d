#include "pkg/storeapi/client/client.h"

#include <chrono>
#include <limits>
#include <utility>

#include "pkg/storeapi/client/reply.h"
#include "pkg/storeapi/json.h"

namespace storeapi {

using reply::BoolReply;
using reply::EmptyReply;
using reply::JSONReply;
using reply::TextReply;

namespace {
// Signals waiting for the listener. The queue has no bound: the match lets in
// only the daemon's own signals, and a slow handler must not lose one (a lost
// "OperationCompleted" leaves its caller waiting for ever).
constexpr std::size_t kSignalQueueSize = std::numeric_limits<std::size_t>::max();
// Longer than any member of the daemons takes to answer (a person at a polkit
// dialog, then tools with their own time limits), yet finite: a reply the bus
// dropped must not hold the calling thread for ever.
constexpr std::chrono::minutes kCallTimeout{15};
}  // namespace

Client::Client(Target target, std::shared_ptr<bus::Connection> conn)
    : tgt_(std::move(target)), conn_(std::move(conn)) {}

Client::~Client() {
  (void)Close();
  if (listener_.joinable()) {
    // Destroyed from one of its own handlers: the listener ends by itself.
    if (listener_.get_id() == std::this_thread::get_id()) {
      listener_.detach();
    } else {
      listener_.join();
    }
  }
}

base::Result<std::vector<bus::Value>> Client::Call(std::stop_token stop, const std::string& member,
                                                   std::vector<bus::Value> args) {
  return conn_->Call(stop,
                     bus::MethodCall{tgt_.service_name, tgt_.object_path, tgt_.interface_name, member, std::move(args)},
                     kCallTimeout);
}

base::Result<std::string> Client::BatchCall(std::stop_token stop, const std::string& member,
                                            const std::vector<std::string>& ids, const Backend& backend) {
  return TextReply(member, Call(stop, member, {Marshal(ids), backend}));
}

// --- store interface ------------------------------------------------------------------

base::Result<std::vector<SearchResult>> Client::Search(std::stop_token stop, const std::string& query) {
  return JSONReply<std::vector<SearchResult>>("search", Call(stop, "Search", {query}));
}

base::Result<std::vector<SearchResult>> Client::SearchByCategory(std::stop_token stop, const std::string& category) {
  return JSONReply<std::vector<SearchResult>>("search by category", Call(stop, "SearchByCategory", {category}));
}

base::Result<Package> Client::GetDetails(std::stop_token stop, const std::string& id, const Backend& backend) {
  return JSONReply<Package>("get details", Call(stop, "GetDetails", {id, backend}));
}

base::Result<std::vector<AddonSummary>> Client::ListAddons(std::stop_token stop, const std::string& id,
                                                           const Backend& backend) {
  return JSONReply<std::vector<AddonSummary>>("list addons", Call(stop, "ListAddons", {id, backend}));
}

base::Result<std::string> Client::Install(std::stop_token stop, const std::string& id, const Backend& backend) {
  return TextReply("install", Call(stop, "Install", {id, backend}));
}

base::Result<std::string> Client::InstallFlatpakref(std::stop_token stop, const std::string& flatpakref) {
  return TextReply("install flatpakref", Call(stop, "InstallFlatpakref", {flatpakref}));
}

base::Result<std::string> Client::Uninstall(std::stop_token stop, const std::string& id, const Backend& backend) {
  return TextReply("uninstall", Call(stop, "Uninstall", {id, backend}));
}

base::Result<std::string> Client::Reinstall(std::stop_token stop, const std::string& id, const Backend& backend) {
  return TextReply("reinstall", Call(stop, "Reinstall", {id, backend}));
}

base::Result<std::string> Client::ApplyUpdate(std::stop_token stop, const std::string& id, const Backend& backend) {
  return TextReply("apply update", Call(stop, "ApplyUpdate", {id, backend}));
}

base::Result<std::string> Client::ApplyAllUpdates(std::stop_token stop) {
  return TextReply("apply all updates", Call(stop, "ApplyAllUpdates"));
}

base::Result<std::string> Client::InstallBatch(std::stop_token stop, const std::vector<std::string>& ids,
                                               const Backend& backend) {
  return BatchCall(stop, "InstallBatch", ids, backend);
}

base::Result<std::string> Client::UninstallBatch(std::stop_token stop, const std::vector<std::string>& ids,
                                                 const Backend& backend) {
  return BatchCall(stop, "UninstallBatch", ids, backend);
}

base::Result<std::string> Client::ApplyUpdateBatch(std::stop_token stop, const std::vector<std::string>& ids,
                                                   const Backend& backend) {
  return BatchCall(stop, "ApplyUpdateBatch", ids, backend);
}

base::Result<std::vector<UpdateInfo>> Client::CheckUpdates(std::stop_token stop) {
  return JSONReply<std::vector<UpdateInfo>>("check updates", Call(stop, "CheckUpdates"));
}

base::Result<std::vector<Operation>> Client::ListActiveOperations(std::stop_token stop) {
  return JSONReply<std::vector<Operation>>("list active operations", Call(stop, "ListActiveOperations"));
}

base::Result<std::vector<InstalledPackage>> Client::ListInstalled(std::stop_token stop) {
  return JSONReply<std::vector<InstalledPackage>>("list installed", Call(stop, "ListInstalled"));
}

base::Result<std::vector<Repository>> Client::ListRepositories(std::stop_token stop, const Backend& backend) {
  return JSONReply<std::vector<Repository>>("list repositories", Call(stop, "ListRepositories", {backend}));
}

base::Result<bool> Client::AddRepository(std::stop_token stop, const Backend& backend, const std::string& name,
                                         const std::string& url) {
  return BoolReply("add repository", Call(stop, "AddRepository", {backend, name, url}));
}

base::Result<bool> Client::RemoveRepository(std::stop_token stop, const Backend& backend, const std::string& name) {
  return BoolReply("remove repository", Call(stop, "RemoveRepository", {backend, name}));
}

base::Result<std::vector<BackendInfo>> Client::ListBackends(std::stop_token stop) {
  return JSONReply<std::vector<BackendInfo>>("list backends", Call(stop, "ListBackends"));
}

base::Result<std::vector<CategoryCount>> Client::ListCategories(std::stop_token stop) {
  return JSONReply<std::vector<CategoryCount>>("list categories", Call(stop, "ListCategories"));
}

base::Result<void> Client::Refresh(std::stop_token stop) { return EmptyReply(Call(stop, "Refresh")); }

base::Result<void> Client::Clean(std::stop_token stop) { return EmptyReply(Call(stop, "Clean")); }

base::Result<EffectivePriority> Client::GetPriority(std::stop_token stop) {
  return JSONReply<EffectivePriority>("get priority", Call(stop, "GetPriority"));
}

base::Result<void> Client::SetPriority(std::stop_token stop, const Priority& priority) {
  return EmptyReply(Call(stop, "SetPriority", {Marshal(priority)}));
}

base::Result<void> Client::ResetPriority(std::stop_token stop) { return EmptyReply(Call(stop, "ResetPriority")); }

base::Result<DaemonSettings> Client::GetDaemonSettings(std::stop_token stop) {
  return JSONReply<DaemonSettings>("get daemon settings", Call(stop, "GetDaemonSettings"));
}

base::Result<void> Client::SetDaemonSettings(std::stop_token stop, const DaemonSettings& settings) {
  return EmptyReply(Call(stop, "SetDaemonSettings", {Marshal(settings)}));
}

base::Result<void> Client::AcceptNixLicense(std::stop_token stop, const std::vector<std::string>& packages) {
  return EmptyReply(Call(stop, "AcceptNixLicense", {Marshal(packages)}));
}

base::Result<void> Client::SetAppImageUpdateSource(std::stop_token stop, const std::string& app,
                                                   const std::string& source_json) {
  return EmptyReply(Call(stop, "SetAppImageUpdateSource", {app, source_json}));
}

base::Result<void> Client::ClearAppImageUpdateSource(std::stop_token stop, const std::string& app) {
  return EmptyReply(Call(stop, "ClearAppImageUpdateSource", {app}));
}

base::Result<std::vector<AppImageVersion>> Client::ListAppImageVersions(std::stop_token stop,
                                                                        const std::string& app) {
  return JSONReply<std::vector<AppImageVersion>>("list versions", Call(stop, "ListAppImageVersions", {app}));
}

base::Result<void> Client::RollbackAppImage(std::stop_token stop, const std::string& app,
                                            const std::string& version) {
  return EmptyReply(Call(stop, "RollbackAppImage", {app, version}));
}

bool Client::IsAvailable() {
  auto r = conn_->Call({}, bus::MethodCall{tgt_.service_name, tgt_.object_path, "org.freedesktop.DBus.Peer", "Ping",
                                           {}});
  return r.has_value();
}

// --- operation signals ---------------------------------------------------------------

base::Result<void> Client::SubscribeOperations(OperationProgressHandler progress, OperationCompletedHandler completed,
                                               UpdatesAvailableHandler updates, LicenseRequiredHandler license) {
  auto queue = std::make_shared<bus::SignalQueue>(kSignalQueueSize);
  {
    std::lock_guard lock(mu_);
    if (sig_ch_) return base::Fail("already subscribed");
    sig_ch_ = queue;  // claims the subscription before the bus call, made without the lock
  }

  // Naming the daemon's bus name as sender keeps out signals that other
  // connections send with the same path and interface.
  const bus::MatchRule rule{.sender = tgt_.service_name, .path = tgt_.object_path, .interface = tgt_.interface_name};
  auto match = conn_->AddMatch(rule, queue);

  OperationHandlers handlers{std::move(progress), std::move(completed), std::move(updates), std::move(license)};
  bool closed_meanwhile = false;
  {
    std::lock_guard lock(mu_);
    if (!match) {
      if (!sig_closed_) sig_ch_.reset();  // nothing was subscribed; a later call may try again
      return base::Fail(base::Wrap("add signal match", match.error()));
    }
    closed_meanwhile = sig_closed_;
    if (!closed_meanwhile) {
      match_ = *match;
      listener_ = std::thread([queue, interface_name = tgt_.interface_name, handlers = std::move(handlers)] {
        while (auto signal = queue->Pop()) DispatchOperationSignal(*signal, interface_name, handlers);
      });
    }
  }
  // Close ran while the match was being added: undo the match.
  if (closed_meanwhile) (void)conn_->RemoveMatch(*match);
  return base::Ok();
}

base::Result<void> Client::Close() {
  std::shared_ptr<bus::SignalQueue> queue;
  std::optional<bus::MatchId> match;
  std::thread listener;
  {
    std::lock_guard lock(mu_);
    if (!sig_ch_ || sig_closed_) return base::Ok();
    sig_closed_ = true;
    queue = sig_ch_;
    match = std::exchange(match_, std::nullopt);
    if (listener_.joinable() && listener_.get_id() != std::this_thread::get_id()) listener = std::move(listener_);
  }
  // A connection that has ended has already stopped the delivery and closed the queue.
  if (match) (void)conn_->RemoveMatch(*match);
  queue->Close();
  if (listener.joinable()) listener.join();
  return base::Ok();
}

}  // namespace storeapi
