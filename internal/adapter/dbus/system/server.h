// The system daemon on the system bus: the store object
// "/io/quillmoor/Store/System" (interface "io.quillmoor.Store.System") and,
// when given, the OS object, both under the name "io.quillmoor.Store.System".
//
// The store interface is the per-user member table without its four per-user
// members; every member that changes anything asks the authorizer for
// "io.quillmoor.store.manage-system" first, before any argument is decoded.
// Start connects, exports the objects, then takes the name (do not queue), so
// that the call that made the bus start the daemon finds them, and logs
// "brockhold online"; Stop gives the name back and closes the connection.
#pragma once

#include <functional>
#include <memory>

#include "internal/adapter/dbus/emitter.h"
#include "internal/adapter/dbus/system/authorizer.h"
#include "internal/adapter/dbus/system/os_server.h"
#include "internal/core/port/store_facade.h"
#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/bus/connection.h"

namespace sysbus {

inline constexpr char kBusName[] = "io.quillmoor.Store.System";
inline constexpr char kObjectPath[] = "/io/quillmoor/Store/System";
inline constexpr char kInterface[] = "io.quillmoor.Store.System";

// Reaches the bus the server runs on.
using Connector = std::function<base::Result<std::shared_ptr<bus::Connection>>()>;
// The process's shared system-bus connection.
base::Result<std::shared_ptr<bus::Connection>> SystemBus();

class Server {
 public:
  // No bus activity yet. None of the pointers is owned; all outlive the
  // server. `os_server` may be null: then no OS object is exported. `authz`
  // may be null: then every guarded member answers "authorization unavailable".
  Server(const base::Logger* logger, port::StoreFacade* store, dbus::Emitter* emitter, OSServer* os_server,
         Authorizer* authz, Connector connect = SystemBus);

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
  OSServer* const os_server_;
  Authorizer* const authz_;
  const Connector connect_;
  std::shared_ptr<bus::Connection> conn_;  // set by Start, used by Stop
};

}  // namespace sysbus
