// The operating-system object of the system daemon:
// "/io/quillmoor/Store/System/OS", interface "io.quillmoor.Store.System.OS".
//
//   "Ping"          () -> s   "pong"
//   "Status"        () -> s   the OSStatus as JSON
//   "CheckUpgrade"  () -> s   the OSStatus as JSON
//   "Upgrade"       () -> s   operation id       guarded: "io.quillmoor.store.manage-os"
//   "Rollback"      () -> s   operation id       guarded
//   "SwitchChannel" (s) -> s  operation id       guarded
//
// The guarded members hold their argument to the limit of a name
// (argument_limits.h) before they authorize. Failures answer
// org.freedesktop.DBus.Error.Failed with the error's text. The operations run
// to their end whatever happens to the call; their signals leave from this
// object through its own emitter.
#pragma once

#include <memory>
#include <vector>

#include "internal/adapter/dbus/emitter.h"
#include "internal/adapter/dbus/system/authorizer.h"
#include "internal/core/port/os_facade.h"
#include "pkg/base/logger.h"
#include "pkg/bus/connection.h"

namespace sysbus {

inline constexpr char kOSObjectPath[] = "/io/quillmoor/Store/System/OS";
inline constexpr char kOSInterface[] = "io.quillmoor.Store.System.OS";

class OSServer {
 public:
  // None of the pointers is owned; all outlive the server. Without `authz`
  // every guarded member answers "authorization unavailable".
  OSServer(const base::Logger* logger, port::OSFacade* os, dbus::Emitter* emitter, Authorizer* authz);

  // Hands `conn` to the emitter and the authorizer and exports the object with
  // its introspection document; logs "brockhold OS interface online".
  base::Result<void> Bind(const std::shared_ptr<bus::Connection>& conn);

  // The methods of the interface (exported by Bind).
  std::vector<bus::Method> Methods();

 private:
  const base::Logger* const logger_;
  port::OSFacade* const os_;
  dbus::Emitter* const emitter_;
  Authorizer* const authz_;
};

}  // namespace sysbus
