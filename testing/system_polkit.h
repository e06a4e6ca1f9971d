// A polkit authority for tests: python-dbusmock's "polkitd" template on a
// private system bus, tied to the test process.
//
//   auto polkit = testing_support::PolkitStandIn::Start(bus->Address());
//   (*polkit)->SetAllowed({"io.quillmoor.store.manage-system"});
//   (*polkit)->Checks();   // every CheckAuthorization so far: action and subject name
//
// Every action is refused until it is allowed. Runs Debian's /usr/bin/python3,
// which has the dbus and dbusmock modules.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/bus/connection.h"

namespace testing_support {

struct PolkitCheck {
  std::string action;
  std::string subject_kind;  // "system-bus-name"
  std::string subject_name;  // the caller's unique bus name
  uint32_t flags = 0;
};

class PolkitStandIn {
 public:
  // Starts the mock on the system bus at `bus_address` and waits until it owns its name.
  static base::Result<std::unique_ptr<PolkitStandIn>> Start(const std::string& bus_address);
  ~PolkitStandIn();
  PolkitStandIn(const PolkitStandIn&) = delete;
  PolkitStandIn& operator=(const PolkitStandIn&) = delete;

  base::Result<void> SetAllowed(const std::vector<std::string>& actions);
  // Every answer comes `seconds` late (the mock answers nothing else meanwhile).
  base::Result<void> SetDelay(double seconds);
  base::Result<std::vector<PolkitCheck>> Checks();
  base::Result<void> ClearChecks();
  // Kills the mock now. Idempotent.
  void Stop();

 private:
  PolkitStandIn() = default;
  base::Result<std::vector<bus::Value>> Mock(const std::string& member, std::vector<bus::Value> args);

  pid_t pid_ = -1;
  std::string log_path_;
  std::shared_ptr<bus::Connection> conn_;
};

}  // namespace testing_support
