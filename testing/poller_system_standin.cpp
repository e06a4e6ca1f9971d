/*
 * Answers a fixed set of D-Bus methods with texts the test chooses and counts the calls. Start
 * connects, exports the methods and only then claims the name, so a client that sees the name
 * owned finds the methods in place. Handlers and test share one mutex-guarded Answers object.
 */
#include "testing/poller_system_standin.h"

namespace testing_support {

namespace {

constexpr char kName[] = "io.quillmoor.Store.System";
constexpr char kStorePath[] = "/io/quillmoor/Store/System";
constexpr char kStoreInterface[] = "io.quillmoor.Store.System";
constexpr char kOSPath[] = "/io/quillmoor/Store/System/OS";
constexpr char kOSInterface[] = "io.quillmoor.Store.System.OS";

}  // namespace

base::Result<std::unique_ptr<SystemDaemonStandIn>> SystemDaemonStandIn::Start(const std::string& bus_address) {
  std::unique_ptr<SystemDaemonStandIn> s(new SystemDaemonStandIn());
  auto conn = bus::Connection::Open(bus_address);
  if (!conn) return base::Fail(base::Wrap("system daemon stand-in", conn.error()));
  s->conn_ = *conn;
  const auto method = [answers = s->answers_](const std::string& member) {
    return bus::Method{member, "", "s", [answers, member](const bus::Message&) { return answers->Answer(member); }};
  };
  if (auto r = s->conn_->Export(kStorePath, kStoreInterface, {method("CheckUpdates"), method("ListActiveOperations")});
      !r) {
    return base::Fail(r.error());
  }
  if (auto r = s->conn_->Export(kOSPath, kOSInterface, {method("Status")}); !r) return base::Fail(r.error());
  // Without queueing, a name that is already owned shows at once in the result; any result but
  // primary owner is a failure.
  auto owned = s->conn_->RequestName(kName, bus::kNameFlagDoNotQueue);
  if (!owned) return base::Fail(owned.error());
  if (*owned != bus::kRequestNamePrimaryOwner) return base::Fail(std::string(kName) + " already taken");
  return s;
}

SystemDaemonStandIn::~SystemDaemonStandIn() {
  if (conn_) (void)conn_->Close();
}

void SystemDaemonStandIn::SetReply(const std::string& member, std::string json) {
  std::lock_guard lock(answers_->mu);
  answers_->replies[member] = std::move(json);
}

// A member not called yet reads as 0, since the map lookup creates its entry.
int SystemDaemonStandIn::Calls(const std::string& member) {
  std::lock_guard lock(answers_->mu);
  return answers_->calls[member];
}

base::Result<std::vector<bus::Value>> SystemDaemonStandIn::Answers::Answer(const std::string& member) {
  std::lock_guard lock(mu);
  // Counted before the reply leaves, so a test may see the new count before the caller has its
  // answer.
  ++calls[member];
  return std::vector<bus::Value>{bus::Value(replies[member])};
}

}  // namespace testing_support
