// A python-dbusmock service on a private bus, run by the system's Python (the
// one that has the Debian modules), tied to the test process.
//
//   auto mock = DBusMock::StartTemplate(*bus, "notification_daemon", "org.freedesktop.Notifications");
//   auto calls = MockCalls(*conn, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "Notify");
//   MockEmit(*conn, name, path, "org.freedesktop.Notifications", "ActionInvoked", "us", {id, "default"});
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/bus/connection.h"
#include "testing/private_bus.h"

namespace testing_support {

class DBusMock {
 public:
  // Starts `python3 -m dbusmock --template <name>` on `bus` and waits until
  // `bus_name` has an owner.
  static base::Result<std::unique_ptr<DBusMock>> StartTemplate(const PrivateBus& bus, const std::string& name,
                                                               const std::string& bus_name);
  ~DBusMock();
  DBusMock(const DBusMock&) = delete;
  DBusMock& operator=(const DBusMock&) = delete;

  // What the mock wrote so far.
  std::string Output() const;

 private:
  DBusMock() = default;
  pid_t pid_ = -1;
  std::string log_path_;
};

// Waits (up to 10 s) until `name` has an owner on the connection's bus.
base::Result<void> WaitForName(bus::Connection& conn, const std::string& name);

// The arguments of every call of `method` on the mock object, in order.
base::Result<std::vector<std::vector<bus::Value>>> MockCalls(bus::Connection& conn, const std::string& bus_name,
                                                             const std::string& path, const std::string& method);

// Makes the mock object send a signal of `interface` with the given D-Bus signature.
base::Result<void> MockEmit(bus::Connection& conn, const std::string& bus_name, const std::string& path,
                            const std::string& interface, const std::string& member, const std::string& signature,
                            std::vector<bus::Value> args);

}  // namespace testing_support
