// Who may change the system: the polkit authorizer of the system daemon.
//
// Authorize lets a caller (its unique bus name) perform a polkit action:
//   - a caller running as root (asked of the bus daemon) passes at once;
//   - a caller that polkit granted the action earlier passes from the grant
//     table, which keeps a grant until the caller's connection leaves the bus;
//   - anyone else is put to polkit's CheckAuthorization with user interaction
//     allowed. Polkit has minutes to answer (CheckLimits::polkit_answer), as
//     an authentication dialog may be open a while; the wait still ends,
//     since the bus drops a reply to a connection whose queue is full, and a
//     check without an answer is refused and grants nothing.
// Refusals and root passes are never stored. Departures are learnt from
// NameOwnerChanged signals sent by the bus daemon itself; the same signal from
// any other connection is ignored, so no one can evict another caller's grant,
// and none is ever dropped, so every grant goes with its caller. A caller that
// left while polkit held its answer is granted nothing.
//
// The daemon's calls to polkit share that connection, on which the bus
// allows only so many pending replies. So that a caller whose checks polkit
// never answers cannot use them all up, each caller may have only a few checks
// pending at once, and each user a few more over all its connections; a
// further check fails at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "pkg/base/error.h"
#include "pkg/bus/connection.h"

namespace sysbus {

inline constexpr char kActionManageSystem[] = "io.quillmoor.store.manage-system";
inline constexpr char kActionManageOS[] = "io.quillmoor.store.manage-os";

// Returned when there is no authorizer or it has no bus connection yet.
extern const base::Error ErrAuthorizationUnavailable;
// Returned when the caller, or its user, has as many checks pending as allowed.
extern const base::Error ErrTooManyChecks;

// How many polkit checks may be pending at once for one caller (a bus
// connection) and for one user over all of its connections, and how long the
// bus may take to tell a caller's user and polkit to answer.
struct CheckLimits {
  std::size_t per_caller = 4;
  std::size_t per_user = 16;
  std::chrono::milliseconds user_lookup = bus::kUserLookupTimeout;
  std::chrono::milliseconds polkit_answer = std::chrono::minutes(5);
};

class Authorizer;

// authz->Authorize(caller, action), and "authorization unavailable" when
// `authz` is null.
base::Result<void> Authorize(Authorizer* authz, const std::string& caller, const std::string& action);

class Authorizer {
 public:
  explicit Authorizer(CheckLimits limits = {}) : limits_(limits) {}
  // Stops the watch of departing callers and removes its match.
  ~Authorizer();
  Authorizer(const Authorizer&) = delete;
  Authorizer& operator=(const Authorizer&) = delete;

  // Asks the bus that `conn` is on from now on, through the process's
  // own-calls connection to it (through `conn` itself when that cannot be
  // had); each call replaces the previous one, and the first also starts the
  // watch of departing callers.
  void SetConn(std::shared_ptr<bus::Connection> conn);

  // Nothing when `caller` may perform `action`; else "permission denied"
  // (port::ErrPermissionDenied), "authorization unavailable",
  // "too many authorization checks pending", "looking up the caller's user:
  // <cause>" or "polkit check: <cause>".
  base::Result<void> Authorize(const std::string& caller, const std::string& action);

  // Whether `caller` holds a grant for `action` (for diagnostics and tests).
  bool HoldsGrant(const std::string& caller, const std::string& action) const { return Granted(caller, action); }
  // How many callers the authorizer keeps anything for: grants, pending
  // checks, departures awaiting their checks' end (for tests).
  std::size_t Callers() const;

 private:
  class PendingCheck;

  std::shared_ptr<bus::Connection> Conn() const;
  // The caller's user id; nothing when the bus cannot tell it; an error when
  // it does not answer in time.
  base::Result<std::optional<uint32_t>> UserOf(bus::Connection& conn, const std::string& caller) const;
  base::Result<void> AskPolkit(bus::Connection& conn, const std::string& caller, const std::string& action);
  bool Granted(const std::string& caller, const std::string& action) const;
  void Grant(const std::string& caller, const std::string& action);
  void Evict(const std::string& caller);
  void WatchDisconnects(std::shared_ptr<bus::Connection> conn);

  const CheckLimits limits_;
  mutable std::mutex conn_mu_;  // guards conn_
  std::shared_ptr<bus::Connection> conn_;
  std::once_flag setup_;

  mutable std::mutex mu_;  // guards grant_ and the pending counts; never held during a bus call
  std::map<std::string, std::set<std::string>> grant_;  // caller's unique name -> granted actions
  std::map<std::string, std::size_t> pending_by_caller_;  // polkit checks waiting for an answer
  std::map<uint32_t, std::size_t> pending_by_user_;
  std::set<std::string> departed_;  // callers that left while a check of theirs was pending

  std::shared_ptr<bus::Connection> watched_;  // the connection of the departures' match, and its id
  bus::MatchId departures_ = 0;
  std::jthread watcher_;  // reads the departures; last, so it stops before the table goes
};

}  // namespace sysbus
