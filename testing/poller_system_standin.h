// A stand-in for the system daemon on a private system bus, as the per-user
// daemon's poller sees it: it owns "io.quillmoor.Store.System" and answers
// "CheckUpdates" and "ListActiveOperations" on the store object and "Status"
// on the operating-system object with JSON texts the test sets, counting the
// calls.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/base/error.h"
#include "pkg/bus/connection.h"

namespace testing_support {

class SystemDaemonStandIn {
 public:
  static base::Result<std::unique_ptr<SystemDaemonStandIn>> Start(const std::string& bus_address);
  ~SystemDaemonStandIn();
  SystemDaemonStandIn(const SystemDaemonStandIn&) = delete;
  SystemDaemonStandIn& operator=(const SystemDaemonStandIn&) = delete;

  // The JSON reply of a member ("CheckUpdates", "ListActiveOperations", "Status").
  void SetReply(const std::string& member, std::string json);
  // How often the member was called.
  int Calls(const std::string& member);

 private:
  // The replies and call counts. Calls run on threads of their own, so one
  // still being answered when the stand-in goes keeps them alive.
  struct Answers {
    std::mutex mu;  // guards replies and calls
    std::map<std::string, std::string> replies = {
        {"CheckUpdates", "null"}, {"ListActiveOperations", "[]"}, {"Status", "{\"update_available\":false}"}};
    std::map<std::string, int> calls;
    base::Result<std::vector<bus::Value>> Answer(const std::string& member);
  };

  SystemDaemonStandIn() = default;

  std::shared_ptr<bus::Connection> conn_;
  const std::shared_ptr<Answers> answers_ = std::make_shared<Answers>();
};

}  // namespace testing_support
