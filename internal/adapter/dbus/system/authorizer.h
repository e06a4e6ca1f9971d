// Who may change the system: the polkit authorizer of the system daemon.
//
// Authorize lets a caller (its unique bus name) perform a polkit action:
//   - a caller running as root (asked of the bus daemon) passes at once;
//   - a caller that polkit granted the action earlier passes from the grant
//     table, which keeps a grant until the caller's connection leaves the bus;
//   - anyone else is put to polkit's CheckAuthorization with user interaction
//     allowed and no time limit, since an authentication dialog may be open
//     for as long as the user takes.
// Refusals and root passes are never stored. Departures are learnt from
// NameOwnerChanged signals sent by the bus daemon itself; the same signal from
// any other connection is ignored, so no one can evict another caller's grant.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/bus/connection.h"

namespace sysbus {

inline constexpr char kActionManageSystem[] = "io.quillmoor.store.manage-system";
inline constexpr char kActionManageOS[] = "io.quillmoor.store.manage-os";

// Returned when the authorizer has no bus connection yet.
extern const base::Error ErrAuthorizationUnavailable;

class Authorizer {
 public:
  Authorizer() = default;
  // Stops the watch of departing callers.
  ~Authorizer();
  Authorizer(const Authorizer&) = delete;
  Authorizer& operator=(const Authorizer&) = delete;

  // Uses `conn` from now on (each call replaces the previous connection); the
  // first call also starts the watch of departing callers.
  void SetConn(std::shared_ptr<bus::Connection> conn);

  // Nothing when `caller` may perform `action`; else "permission denied"
  // (port::ErrPermissionDenied), "authorization unavailable" or
  // "polkit check: <cause>".
  base::Result<void> Authorize(const std::string& caller, const std::string& action);

  // Whether `caller` holds a grant for `action` (for diagnostics and tests).
  bool HoldsGrant(const std::string& caller, const std::string& action) const { return Granted(caller, action); }

 private:
  std::shared_ptr<bus::Connection> Conn() const;
  bool IsRoot(bus::Connection& conn, const std::string& caller) const;
  bool Granted(const std::string& caller, const std::string& action) const;
  void Grant(const std::string& caller, const std::string& action);
  void Evict(const std::string& caller);
  void WatchDisconnects(std::shared_ptr<bus::Connection> conn);

  mutable std::mutex conn_mu_;  // guards conn_
  std::shared_ptr<bus::Connection> conn_;
  std::once_flag setup_;

  mutable std::mutex mu_;  // guards grant_; never held during a bus call
  std::map<std::string, std::set<std::string>> grant_;  // caller's unique name -> granted actions

  std::jthread watcher_;  // reads the departures; last, so it stops before the table goes
};

}  // namespace sysbus
