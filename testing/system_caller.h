// A bus caller that runs as the unprivileged user 65534 (through setpriv),
// for tests of who may do what on a system bus. One caller is one bus
// connection that stays open until Leave, so grants tied to it can be seen.
//
//   auto caller = testing_support::SystemCaller::Start(bus->Address());
//   auto reply = (*caller)->Call({"io.quillmoor.Store.System", "/io/quillmoor/Store/System",
//                                 "io.quillmoor.Store.System", "Install", {"org.a", ""}});
//   reply->ok, reply->values ("s" and "b" values as texts "true"/"false"), reply->error_name, reply->message
//
// Every argument is a text. Runs Debian's /usr/bin/python3 with its dbus module.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "testing/daemon_process.h"

namespace testing_support {

struct CallerRequest {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  std::vector<std::string> args{};
};

struct CallerReply {
  bool ok = false;
  std::vector<std::string> values;  // the reply's values as texts
  std::string error_name;           // the D-Bus error name of a failure
  std::string message;              // its text
};

// What a flood of calls carrying descriptors came to.
struct DescriptorFlood {
  CallerReply ping;                   // the "Ping" sent after the flood on the same connection
  std::vector<std::string> refusals;  // the error names the flood's calls were answered with by then
};

class SystemCaller {
 public:
  // As user 65534, or as `uid` (group 65534) for another unprivileged user.
  static base::Result<std::unique_ptr<SystemCaller>> Start(const std::string& bus_address, uid_t uid = kNobodyUid);
  ~SystemCaller();
  SystemCaller(const SystemCaller&) = delete;
  SystemCaller& operator=(const SystemCaller&) = delete;

  // The caller's unique bus name.
  const std::string& UniqueName() const { return unique_name_; }
  // Calls and waits for the reply (no time limit of the bus library's own).
  base::Result<CallerReply> Call(const CallerRequest& request);
  // Sends the call `count` times without waiting for any reply; returns once
  // all have left. The replies are never read.
  base::Result<void> Flood(const CallerRequest& request, int count);
  // On a connection of its own (open until Leave), sends the call `count`
  // times without waiting, each message carrying `descriptors` descriptors
  // (of /dev/null) that its signature does not name, then "Ping" of the same
  // destination, path and interface, and waits for that reply.
  base::Result<DescriptorFlood> FloodWithDescriptors(const CallerRequest& request, int count, int descriptors);
  // Closes the connection and ends the caller.
  void Leave();

 private:
  SystemCaller() = default;
  base::Result<CallerReply> Send(const CallerRequest& request, std::optional<int> count,
                                 std::optional<int> descriptors = std::nullopt);
  base::Result<std::string> ReadLine();

  pid_t pid_ = -1;
  int commands_ = -1;  // write end: one JSON request per line
  int replies_ = -1;   // read end: reply lines start with "@@"
  std::string buffer_;
  std::string unique_name_;
  std::vector<std::string> last_refusals_;
};

}  // namespace testing_support
