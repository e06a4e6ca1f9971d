// A private system bus with polkit's stand-in on it, for the tests of the
// system daemon's bus side. DBUS_SYSTEM_BUS_ADDRESS points at the bus while
// the fixture lives.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "pkg/bus/connection.h"
#include "testing/patience.h"
#include "testing/private_bus.h"
#include "testing/system_caller.h"
#include "testing/system_polkit.h"

namespace sysbus::testutil {

class SystemBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = testing_support::PrivateBus::Start(testing_support::BusType::kSystem);
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    bus_ = std::move(*b);
    env_ = std::make_unique<testing_support::ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", bus_->Address().c_str());
    auto p = testing_support::PolkitStandIn::Start(*bus_);
    ASSERT_TRUE(p.has_value()) << p.error().Text();
    polkit_ = std::move(*p);
    root_ = Open();
  }

  // A new connection of the test process, which runs as root.
  std::shared_ptr<bus::Connection> Open() {
    auto c = bus::Connection::Open(bus_->Address());
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c.has_value() ? *c : nullptr;
  }

  // A caller running as user 65534 on a connection of its own.
  std::unique_ptr<testing_support::SystemCaller> Nobody() {
    auto c = testing_support::SystemCaller::Start(bus_->Address());
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c.has_value() ? std::move(*c) : nullptr;
  }

  std::size_t PolkitChecks() {
    auto checks = polkit_->Checks();
    EXPECT_TRUE(checks.has_value()) << checks.error().Text();
    return checks.has_value() ? checks->size() : 0;
  }

  // Polls `done` until it holds, or gives up after a time that only a fault
  // (never a loaded machine) takes.
  static bool Eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + testing_support::kPatience;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  std::unique_ptr<testing_support::PrivateBus> bus_;
  std::unique_ptr<testing_support::ScopedEnv> env_;
  std::unique_ptr<testing_support::PolkitStandIn> polkit_;
  std::shared_ptr<bus::Connection> root_;
};

}  // namespace sysbus::testutil
