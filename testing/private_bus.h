// A private dbus-daemon for one test.
//
//   auto bus = testing_support::PrivateBus::Start();             // session type
//   auto sys = testing_support::PrivateBus::Start(testing_support::BusType::kSystem);
//   bus.value()->Address()  ->  "unix:path=/tmp/private-bus-XXXXXX/bus_socket,guid=..."
//
// The daemon runs in a process group of its own with PR_SET_PDEATHSIG(SIGKILL),
// so it dies with the test process even when the test crashes (note: the death
// signal follows the thread that called Start; call it from the test's main
// thread or a thread that outlives the bus). The destructor kills the group,
// reaps the daemon and removes its directory.
//
// Both types use a permissive policy: any user may connect (<allow user="*"/>),
// own any name and send anything, so a client started under setpriv as
// another user can join. `extra_config` is inserted into <busconfig> after it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "pkg/base/error.h"

namespace testing_support {

enum class BusType { kSession, kSystem };

struct PrivateBusOptions {
  BusType type = BusType::kSession;
  std::string extra_config{};  // inserted into <busconfig>
};

class PrivateBus {
 public:
  using Options = PrivateBusOptions;

  static base::Result<std::unique_ptr<PrivateBus>> Start(Options options = {});
  static base::Result<std::unique_ptr<PrivateBus>> Start(BusType type) { return Start(Options{type, ""}); }
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The address clients connect to (also fit for DBUS_SESSION_BUS_ADDRESS / DBUS_SYSTEM_BUS_ADDRESS).
  const std::string& Address() const { return address_; }
  // The directory holding the socket, the configuration and the daemon's log (mode 0755).
  const std::string& Directory() const { return dir_; }
  pid_t Pid() const { return pid_; }
  BusType Type() const { return type_; }

  // Kills the daemon now (clients see the connection drop). Idempotent.
  void Stop();

 private:
  PrivateBus() = default;

  BusType type_ = BusType::kSession;
  std::string dir_;
  std::string address_;
  pid_t pid_ = -1;
};

// Sets (or, with nullptr, unsets) an environment variable for a scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_value_ = false;
  std::string old_value_;
};

}  // namespace testing_support
