#include "internal/adapter/notifications/freedesktop.h"

#include "internal/adapter/notifications/texts.h"
#include "internal/platform/process.h"

namespace notifications {

namespace {

constexpr char kIcon[] = "system-software-update";
constexpr std::size_t kActionQueueCapacity = 8;

}  // namespace

base::Result<std::unique_ptr<Freedesktop>> NewFreedesktop(FreedesktopConfig cfg) {
  // The daemon's own connection: the serving one may lag behind a flood of calls.
  auto conn = bus::OwnCalls(bus::BusKind::kSession);
  if (!conn) return base::Fail(base::Wrap("session bus", conn.error()));
  return Freedesktop::NewOn(std::move(*conn), std::move(cfg));
}

std::unique_ptr<Freedesktop> Freedesktop::NewOn(std::shared_ptr<bus::Connection> conn, FreedesktopConfig cfg) {
  std::unique_ptr<Freedesktop> f(new Freedesktop(std::move(conn), std::move(cfg)));
  f->WatchActions();
  return f;
}

Freedesktop::Freedesktop(std::shared_ptr<bus::Connection> conn, FreedesktopConfig cfg)
    : conn_(std::move(conn)), cfg_(std::move(cfg)) {}

Freedesktop::~Freedesktop() {
  if (match_) (void)conn_->RemoveMatch(*match_);
  if (actions_) actions_->Close();
  watcher_.request_stop();  // also ends a call the watcher is waiting on
  if (watcher_.joinable()) watcher_.join();
}

base::Result<std::uint32_t> Freedesktop::NotifyUpdates(std::stop_token stop, const storeapi::Scope&,
                                                       const std::vector<storeapi::UpdateInfo>& updates,
                                                       std::uint32_t replaces) {
  if (updates.empty() || !conn_) return 0u;
  return base::WrapResult("notify", Notify(stop, UpdatesSummary(updates.size()), FormatBody(updates), replaces));
}

base::Result<std::uint32_t> Freedesktop::NotifyOS(std::stop_token stop, const storeapi::OSStatus& status,
                                                  std::uint32_t replaces) {
  const Texts texts = OSTexts(status);
  if (texts.summary.empty() || !conn_) return 0u;
  return base::WrapResult("notify os", Notify(stop, texts.summary, texts.body, replaces));
}

base::Result<void> Freedesktop::Close(std::stop_token stop, std::uint32_t id) {
  if (id == 0 || !conn_) return base::Ok();
  auto r = conn_->Call(stop, {kServiceName, kObjectPath, kInterface, "CloseNotification", {bus::Value(id)}},
                       bus::kPromptCallTimeout);
  if (!r) return base::Fail(base::Wrap("close notification", r.error()));
  return base::Ok();
}

base::Result<std::uint32_t> Freedesktop::Notify(std::stop_token stop, const std::string& summary,
                                                const std::string& body, std::uint32_t replaces) {
  bus::Dict hints{"s", "v", {}};
  if (!cfg_.desktop_id.empty()) {
    hints.entries.emplace_back(bus::Value("desktop-entry"), bus::Value(bus::Variant(bus::Value(cfg_.desktop_id))));
  }
  std::vector<bus::Value> args = {
      bus::Value(cfg_.app_name), bus::Value(replaces), bus::Value(kIcon),   bus::Value(summary),
      bus::Value(body),          bus::StringArray({"default", "Open"}),   bus::Value(std::move(hints)),
      bus::Value(int32_t{-1})};
  auto reply = conn_->Call(stop, {kServiceName, kObjectPath, kInterface, "Notify", std::move(args)},
                           bus::kPromptCallTimeout);
  if (!reply) return base::Fail(reply.error());
  const std::uint32_t* id = reply->empty() ? nullptr : (*reply)[0].Get<std::uint32_t>();
  if (id == nullptr) return base::Fail("unexpected reply " + bus::SignatureOf(*reply));
  Track(*id);
  return *id;
}

void Freedesktop::WatchActions() {
  if (cfg_.launch.empty()) return;
  actions_ = std::make_shared<bus::SignalQueue>(kActionQueueCapacity);
  // The sender is named, so no other peer of the session bus can make the
  // daemon start programs.
  auto match = conn_->AddMatch({kServiceName, kObjectPath, kInterface, "ActionInvoked", ""}, actions_);
  if (!match) {
    if (cfg_.logger != nullptr) {
      cfg_.logger->Warn("notification action match failed; click-to-open disabled", {{"error", match.error()}});
    }
    actions_.reset();
    return;
  }
  match_ = *match;
  watcher_ = std::jthread([this](std::stop_token stop) {
    while (auto signal = actions_->Pop(stop)) HandleAction(stop, *signal);
  });
}

void Freedesktop::HandleAction(std::stop_token stop, const bus::Message& signal) {
  if (signal.Name() != std::string(kInterface) + ".ActionInvoked" || signal.args.size() < 2) return;
  const std::uint32_t id = signal.args[0].GetOr<std::uint32_t>(0);
  const std::string key = signal.args[1].GetOr<std::string>("");
  if (key == "default" && Owns(id)) LaunchGUI(stop);
}

// The store application is the user's window, not a tool of the daemon: it
// starts at once, whatever the daemon's children are doing, and lives on in a
// session of its own when the daemon stops or restarts.
void Freedesktop::LaunchGUI(std::stop_token stop) {
  auto pid = platform::StartDetached(platform::Command{.program = cfg_.launch});
  if (!pid) {
    if (cfg_.logger != nullptr) {
      cfg_.logger->Warn("launch store from notification failed", {{"cmd", cfg_.launch}, {"error", pid.error()}});
    }
    return;
  }
  MoveToScopeOfItsOwn(stop, *pid);
}

// A service manager stops a unit by ending every process in it: the store
// application goes into a scope of its own, so that stopping or restarting
// the daemon leaves it open. Without a service manager it stays where it is.
void Freedesktop::MoveToScopeOfItsOwn(std::stop_token stop, pid_t pid) {
  const std::string unit = std::string(kScopePrefix) + std::to_string(pid) + ".scope";
  bus::Array pids{"u", {bus::Value(static_cast<std::uint32_t>(pid))}};
  bus::Array properties{"(sv)", {bus::Value(bus::Struct{{bus::Value("PIDs"), bus::Value(bus::Variant(bus::Value(pids)))}}),
                                 bus::Value(bus::Struct{{bus::Value("CollectMode"),
                                                         bus::Value(bus::Variant(bus::Value("inactive-or-failed")))}})}};
  auto r = conn_->Call(stop, {kSystemdName, kSystemdPath, kSystemdManager, "StartTransientUnit",
                              {bus::Value(unit), bus::Value("fail"), bus::Value(std::move(properties)),
                               bus::Value(bus::Array{"(sa(sv))", {}})}},
                       bus::kPromptCallTimeout);
  if (!r && cfg_.logger != nullptr) {
    cfg_.logger->Debug("store application left in the daemon's unit", {{"unit", unit}, {"error", r.error()}});
  }
}

void Freedesktop::Track(std::uint32_t id) {
  std::lock_guard lock(mu_);
  ours_.insert(id);
}

bool Freedesktop::Owns(std::uint32_t id) {
  std::lock_guard lock(mu_);
  return ours_.contains(id);
}

}  // namespace notifications
