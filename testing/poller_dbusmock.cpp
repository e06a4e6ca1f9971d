/*
 * Runs a python-dbusmock template as a child process and drives it over D-Bus. StartTemplate
 * launches the process with its output in a log file and returns once the expected name is owned.
 * After that, MockCalls reads back what the code under test sent, and MockEmit makes the mock send
 * signals, both over a connection the caller supplies. The DBusMock object owns the process and
 * kills it on destruction.
 */
#include "testing/poller_dbusmock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "testing/spawn.h"

namespace testing_support {

namespace {

// The mock serves this control interface on the mocked object itself, so MockCalls and MockEmit
// use the path of the service.
constexpr char kMockInterface[] = "org.freedesktop.DBus.Mock";

}  // namespace

// Polls the bus driver every 20 ms. A failed call ends the wait at once, while an empty or
// non-boolean reply counts as not owned yet.
base::Result<void> WaitForName(bus::Connection& conn, const std::string& name) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    auto owned = conn.Call({}, {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameHasOwner", {bus::Value(name)}});
    if (!owned) return base::Fail(owned.error());
    if (!owned->empty() && (*owned)[0].GetOr<bool>(false)) return base::Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return base::Fail(name + " did not appear on the bus");
}

base::Result<std::unique_ptr<DBusMock>> DBusMock::StartTemplate(const PrivateBus& bus, const std::string& name,
                                                                const std::string& bus_name) {
  // From here each early return destroys the mock, which kills the process if pid_ has been set by
  // then.
  std::unique_ptr<DBusMock> mock(new DBusMock());
  mock->log_path_ = bus.Directory() + "/dbusmock-" + name + ".log";
  const int log = ::open(mock->log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) return base::Fail("dbusmock: open " + mock->log_path_ + ": " + ErrnoText(errno));
  std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock", "--template", name};
  const bool system = bus.Type() == BusType::kSystem;
  // Position 3 is just after "dbusmock", giving -m dbusmock --system --template name; further left
  // the option would go to Python itself.
  if (system) argv.insert(argv.begin() + 3, "--system");
  // Points the child at the private bus through the variable that matches its type; otherwise it
  // would look for the machine's own bus.
  const std::string address_var = system ? "DBUS_SYSTEM_BUS_ADDRESS=" : "DBUS_SESSION_BUS_ADDRESS=";
  auto pid = SpawnTied({argv, {address_var + bus.Address()}, log, -1});
  ::close(log);
  if (!pid) return base::Fail(base::Wrap("dbusmock", pid.error()));
  mock->pid_ = *pid;

  // A connection only for the wait, closed whether or not the name appears.
  auto conn = bus::Connection::Open(bus.Address());
  if (!conn) return base::Fail(base::Wrap("dbusmock", conn.error()));
  auto ready = WaitForName(**conn, bus_name);
  (void)(*conn)->Close();
  // The log goes into the error because a Python traceback there usually tells why the name never
  // came.
  if (!ready) return base::Fail(base::Wrap("dbusmock " + name + ": " + mock->Output(), ready.error()));
  return mock;
}

DBusMock::~DBusMock() {
  // Guards the negation below: with pid_ at -1 the signal would go to process 1, and with 0 to the
  // test's own process group.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  // Reaps the child so that no zombie stays behind, trying again when a signal interrupts the
  // wait.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string DBusMock::Output() const {
  std::ifstream in(log_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

base::Result<std::vector<std::vector<bus::Value>>> MockCalls(bus::Connection& conn, const std::string& bus_name,
                                                             const std::string& path, const std::string& method) {
  auto reply = conn.Call({}, {bus_name, path, kMockInterface, "GetMethodCalls", {bus::Value(method)}});
  if (!reply) return base::Fail(reply.error());
  // Points into reply, which must outlive the loop below.
  const bus::Array* calls = reply->empty() ? nullptr : (*reply)[0].Get<bus::Array>();
  if (calls == nullptr) return base::Fail("GetMethodCalls: unexpected reply");
  std::vector<std::vector<bus::Value>> out;
  for (const bus::Value& call : calls->items) {
    const bus::Struct* fields = call.Get<bus::Struct>();
    // Each entry is a pair whose second field holds the arguments. An entry of another shape fails
    // the whole request instead of being skipped, so indexes in the result match the order of the
    // calls.
    const bus::Array* args = fields != nullptr && fields->fields.size() == 2 ? fields->fields[1].Get<bus::Array>()
                                                                           : nullptr;
    if (args == nullptr) return base::Fail("GetMethodCalls: unexpected call entry");
    std::vector<bus::Value> values;
    for (const bus::Value& v : args->items) {
      // Takes off one variant layer, so a string argument compares equal to a plain bus::Value of
      // that string; a value that is no variant is kept as it is.
      const bus::Variant* variant = v.Get<bus::Variant>();
      values.push_back(variant != nullptr ? variant->inner() : v);
    }
    out.push_back(std::move(values));
  }
  return out;
}

base::Result<void> MockEmit(bus::Connection& conn, const std::string& bus_name, const std::string& path,
                            const std::string& interface, const std::string& member, const std::string& signature,
                            std::vector<bus::Value> args) {
  // EmitSignal takes the arguments as an array of variants, whatever their types; the separate
  // signature text tells the mock which types to put on the wire.
  bus::Array variants{"v", {}};
  for (bus::Value& a : args) variants.items.emplace_back(bus::Variant(std::move(a)));
  auto r = conn.Call({}, {bus_name, path, kMockInterface, "EmitSignal",
                          {bus::Value(interface), bus::Value(member), bus::Value(signature),
                           bus::Value(std::move(variants))}});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace testing_support
