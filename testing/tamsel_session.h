// The per-user daemon `tamsel` for one end-to-end test: run as user 65534 on
// a private session bus, with a home of its own and a client connection.
//
//   auto session = testing_support::TamselSession::Create({.system_bus = true});
//   TamselSession& tamsel = **session;
//   ASSERT_TRUE(tamsel.WriteSettings("[poller]\ninterval = \"0s\"\n"));
//   ASSERT_TRUE(tamsel.Start({"TAMSEL_DEBUG=1"}));     // waits for "tamsel online"
//   std::string id = tamsel.Call("Install", {bus::Value("Demo"), bus::Value("")});
//   OperationSignals done = tamsel.WaitForCompletion(id);
//
// Create makes the home, the buses and the client; Start runs the program, so
// a test can put files and services in place first. The program's
// environment: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME inside the home, the
// buses' addresses, no proxy (loopback servers are reached directly) and
// TAMSEL_DEBUG empty; Start's additions replace these by name.
//
// Tests run as root: the home and every file written through WriteOwned
// belong to user 65534, as they would to the daemon's user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/error.h"
#include "pkg/bus/connection.h"
#include "pkg/storeapi/json.h"
#include "testing/daemon_process.h"
#include "testing/flatpak_repo.h"
#include "testing/patience.h"
#include "testing/private_bus.h"

namespace testing_support {

struct TamselSessionOptions {
  bool system_bus = false;  // a private system bus too, named in DBUS_SYSTEM_BUS_ADDRESS
  // The home is a FlatpakHome with installations of its own, and the program
  // is pointed at them (its Env() and FLATPAK_USER_DIR).
  bool flatpak_home = false;
};

// The signals of one operation up to its completion.
struct OperationSignals {
  std::vector<bus::Message> signals;                     // in order, the completion last
  std::vector<std::pair<double, std::string>> progress;  // fraction and message of each progress signal
  bool completed = false;
  bool success = false;
  std::string error;

  // The member names of `signals`, in order.
  std::vector<std::string> Members() const;
};

class TamselSession {
 public:
  static constexpr const char* kBusName = "io.quillmoor.Store.User";
  static constexpr const char* kObjectPath = "/io/quillmoor/Store/User";
  static constexpr const char* kInterface = "io.quillmoor.Store.User";

  static base::Result<std::unique_ptr<TamselSession>> Create(TamselSessionOptions options = {});
  ~TamselSession();
  TamselSession(const TamselSession&) = delete;
  TamselSession& operator=(const TamselSession&) = delete;

  const std::string& Home() const { return home_; }
  std::string ConfigHome() const { return home_ + "/.config"; }
  std::string DataHome() const { return home_ + "/.local/share"; }
  // A settings file of the store in the user's configuration.
  std::string SettingsFile(const std::string& name = "store.toml") const {
    return ConfigHome() + "/quillmoor/store/" + name;
  }
  base::Result<void> WriteSettings(const std::string& toml, const std::string& name = "store.toml") const {
    return WriteOwned(SettingsFile(name), toml);
  }

  const FlatpakHome& Flatpak() const { return *flatpak_home_; }  // only with options.flatpak_home
  PrivateBus& SessionBus() { return *session_bus_; }
  PrivateBus& SystemBus() { return *system_bus_; }  // only with options.system_bus
  bus::Connection& Client() { return *client_; }

  // Runs the program with these "NAME=value" additions and waits until it is online.
  base::Result<void> Start(std::vector<std::string> env = {});
  DaemonProcess& Daemon() { return *daemon_; }  // after Start
  // What the program has written so far; empty before Start.
  std::string Output() const { return daemon_ ? daemon_->Output() : ""; }

  // Calls a store member.
  base::Result<std::vector<bus::Value>> Send(const std::string& member, std::vector<bus::Value> args = {},
                                             std::stop_token stop = {});
  // Calls a store member that must succeed, and gives its one text reply.
  std::string Call(const std::string& member, std::vector<bus::Value> args = {});
  // The signals of operation `op_id` until its completion, or until `timeout`.
  OperationSignals WaitForCompletion(const std::string& op_id,
                                     std::chrono::milliseconds timeout = kPatience);

 private:
  TamselSession() = default;

  std::unique_ptr<OwnedTempDir> plain_home_;
  std::unique_ptr<FlatpakHome> flatpak_home_;
  std::string home_;
  std::unique_ptr<PrivateBus> session_bus_;
  std::unique_ptr<PrivateBus> system_bus_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::shared_ptr<bus::Connection> client_;
  std::shared_ptr<bus::SignalQueue> signals_;
};

// A JSON reply decoded into T; a reply that does not decode fails the test and gives T{}.
template <typename T>
T Decode(const std::string& json) {
  auto decoded = storeapi::Unmarshal<T>(json);
  EXPECT_TRUE(decoded) << json << ": " << (decoded ? "" : decoded.error().Text());
  return decoded ? *decoded : T{};
}

}  // namespace testing_support
