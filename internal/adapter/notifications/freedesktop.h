// Freedesktop: desktop notices about package and operating-system updates
// through the notification service on the session bus, and the store
// application started when the user clicks one of them.
//
// Clicks arrive as "ActionInvoked" signals. Only signals sent by the owner of
// "org.freedesktop.Notifications" are heard, and only the "default" action on
// a notice this client has shown starts the program, once per click: at once,
// outside the bound on the daemon's tool processes, in a session of its own
// that outlives the daemon.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/bus/connection.h"
#include "pkg/storeapi/records.h"

namespace notifications {

inline constexpr char kServiceName[] = "org.freedesktop.Notifications";
inline constexpr char kObjectPath[] = "/org/freedesktop/Notifications";
inline constexpr char kInterface[] = "org.freedesktop.Notifications";

// The user's service manager, which gives each started store application a
// scope "app-quillmoor-store-<pid>.scope" of its own.
inline constexpr char kSystemdName[] = "org.freedesktop.systemd1";
inline constexpr char kSystemdPath[] = "/org/freedesktop/systemd1";
inline constexpr char kSystemdManager[] = "org.freedesktop.systemd1.Manager";
inline constexpr char kScopePrefix[] = "app-quillmoor-store-";

struct FreedesktopConfig {
  std::string app_name;    // sent with every notice
  std::string desktop_id;  // "desktop-entry" hint; empty: no hints
  std::string launch;      // program started on a click, from PATH; empty: clicks do nothing
  const base::Logger* logger = nullptr;  // may be null
};

class Freedesktop {
 public:
  // On a given connection; NewFreedesktop takes the process's shared one.
  static std::unique_ptr<Freedesktop> NewOn(std::shared_ptr<bus::Connection> conn, FreedesktopConfig cfg);

  // Stops watching clicks; started programs live on.
  ~Freedesktop();
  Freedesktop(const Freedesktop&) = delete;
  Freedesktop& operator=(const Freedesktop&) = delete;

  // The id of the notice shown; 0 without calling the service for an empty list.
  base::Result<std::uint32_t> NotifyUpdates(std::stop_token stop, const storeapi::Scope& scope,
                                            const std::vector<storeapi::UpdateInfo>& updates,
                                            std::uint32_t replaces);
  // The id of the notice shown; 0 without calling the service when nothing is
  // staged or available.
  base::Result<std::uint32_t> NotifyOS(std::stop_token stop, const storeapi::OSStatus& status,
                                       std::uint32_t replaces);
  // Closes a notice; nothing for id 0.
  base::Result<void> Close(std::stop_token stop, std::uint32_t id);

 private:
  Freedesktop(std::shared_ptr<bus::Connection> conn, FreedesktopConfig cfg);

  base::Result<std::uint32_t> Notify(std::stop_token stop, const std::string& summary, const std::string& body,
                                     std::uint32_t replaces);
  void WatchActions();
  void HandleAction(std::stop_token stop, const bus::Message& signal);
  void LaunchGUI(std::stop_token stop);
  void MoveToScopeOfItsOwn(std::stop_token stop, pid_t pid);
  void Track(std::uint32_t id);
  bool Owns(std::uint32_t id);

  const std::shared_ptr<bus::Connection> conn_;
  const FreedesktopConfig cfg_;

  std::mutex mu_;  // guards ours_
  std::set<std::uint32_t> ours_;

  std::optional<bus::MatchId> match_;
  std::shared_ptr<bus::SignalQueue> actions_;
  std::jthread watcher_;  // last: stopped first
};

// The client on the process's shared session-bus connection ("session bus: <why>").
base::Result<std::unique_ptr<Freedesktop>> NewFreedesktop(FreedesktopConfig cfg);

}  // namespace notifications
