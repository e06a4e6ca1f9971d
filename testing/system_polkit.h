// A polkit authority for tests: python-dbusmock's "polkitd" template on a
// private system bus, tied to the test process.
//
//   auto polkit = testing_support::PolkitStandIn::Start(*bus);
//   (*polkit)->SetAllowed({"io.quillmoor.store.manage-system"});
//   (*polkit)->Checks();   // every CheckAuthorization so far: action and subject name
//
// Every action is refused until it is allowed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/bus/connection.h"
#include "testing/poller_dbusmock.h"
#include "testing/private_bus.h"

namespace testing_support {

struct PolkitCheck {
  std::string action;
  std::string subject_kind;  // "system-bus-name"
  std::string subject_name;  // the caller's unique bus name
  uint32_t flags = 0;
};

class PolkitStandIn {
 public:
  // Starts the mock on `bus` (of system type) and waits until it owns its name.
  static base::Result<std::unique_ptr<PolkitStandIn>> Start(const PrivateBus& bus);
  ~PolkitStandIn();
  PolkitStandIn(const PolkitStandIn&) = delete;
  PolkitStandIn& operator=(const PolkitStandIn&) = delete;

  base::Result<void> SetAllowed(const std::vector<std::string>& actions);
  // Every answer comes `seconds` late (the mock answers nothing else meanwhile).
  base::Result<void> SetDelay(double seconds);
  // While `hanging`, checks are never answered; the mock answers the rest.
  base::Result<void> SetHanging(bool hanging);
  base::Result<std::vector<PolkitCheck>> Checks();
  // Ends the mock now: polkit is gone from the bus.
  void Stop();

 private:
  PolkitStandIn() = default;
  base::Result<void> Mock(const std::string& member, std::vector<bus::Value> args);

  std::unique_ptr<DBusMock> mock_;
  std::shared_ptr<bus::Connection> conn_;
};

}  // namespace testing_support
