// A bus socket that takes connections and never answers: a client that
// connects waits for the bus's greeting until the socket is closed.
//
//   auto silent = testing_support::SilentBus::Start(dir + "/silent-bus");
//   env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + (*silent)->Address());
//   ASSERT_TRUE((*silent)->WaitForClient(kPatience));   // a client is waiting now
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/base/error.h"

namespace testing_support {

class SilentBus {
 public:
  // Listens at `path`, open to every user.
  static base::Result<std::unique_ptr<SilentBus>> Start(const std::string& path);
  ~SilentBus();
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  std::string Address() const { return "unix:path=" + path_; }
  // Waits until a client has connected; false when none has within `timeout`.
  bool WaitForClient(std::chrono::milliseconds timeout);
  // Ends the wait of every client: each one fails to connect.
  void Close();

 private:
  SilentBus() = default;

  std::string path_;
  int listener_ = -1;
  std::vector<int> clients_;  // accepted, and kept waiting
};

}  // namespace testing_support
