// The per-user daemon's store on the session bus.
//
// Start connects to the session bus (the process's shared connection), hands
// the connection to the emitter, exports the store interface at
// "/io/quillmoor/Store/User" with the introspection document beside it, and
// then takes the name "io.quillmoor.Store.User" (do not queue), so that the
// call that made the bus start the daemon finds the object. Stop gives the name back
// and closes the connection; operations that calls started go on.
#pragma once

#include <functional>
#include <memory>

#include "internal/adapter/dbus/emitter.h"
#include "internal/core/port/store_facade.h"
#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/bus/connection.h"

namespace user {

inline constexpr char kBusName[] = "io.quillmoor.Store.User";
inline constexpr char kObjectPath[] = "/io/quillmoor/Store/User";
inline constexpr char kInterface[] = "io.quillmoor.Store.User";

// Reaches the bus the server runs on.
using Connector = std::function<base::Result<std::shared_ptr<bus::Connection>>()>;
// The process's shared session-bus connection.
base::Result<std::shared_ptr<bus::Connection>> SessionBus();

class Server {
 public:
  // No bus activity yet. None of the pointers is owned; all outlive the server.
  Server(const base::Logger* logger, port::StoreFacade* store, dbus::Emitter* emitter, Connector connect = SessionBus);

  // Connects, takes the name and exports the object; logs "tamsel online".
  base::Result<void> Start();
  // Releases the name (a failure is only logged) and closes the connection;
  // returns the failure of the close. Does nothing when Start never connected.
  base::Result<void> Stop();
  // Calls `callback` once, on a thread of its own, when the bus connection
  // ends without Stop (the bus went away or dropped the daemon). Call after a
  // successful Start.
  void OnConnectionLost(std::function<void()> callback);

 private:
  const base::Logger* const logger_;
  port::StoreFacade* const store_;
  dbus::Emitter* const emitter_;
  const Connector connect_;
  std::shared_ptr<bus::Connection> conn_;  // set by Start, used by Stop
};

}  // namespace user
