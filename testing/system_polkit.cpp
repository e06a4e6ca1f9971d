#include "testing/system_polkit.h"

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

constexpr char kName[] = "org.freedesktop.PolicyKit1";
constexpr char kPath[] = "/org/freedesktop/PolicyKit1/Authority";
constexpr char kMockInterface[] = "org.freedesktop.DBus.Mock";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

base::Result<std::unique_ptr<PolkitStandIn>> PolkitStandIn::Start(const std::string& bus_address) {
  std::unique_ptr<PolkitStandIn> p(new PolkitStandIn());
  auto conn = bus::Connection::Open(bus_address);
  if (!conn) return base::Fail(base::Wrap("polkit stand-in", conn.error()));
  p->conn_ = *conn;

  p->log_path_ = (std::filesystem::temp_directory_path() / ("polkit-standin-" + std::to_string(::getpid()) + "-" +
                                                             std::to_string(reinterpret_cast<uintptr_t>(p.get()))))
                     .string();
  const int log = ::open(p->log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) return base::Fail("polkit stand-in: open " + p->log_path_ + ": " + ErrnoText(errno));
  auto pid = SpawnTied({{"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "polkitd"},
                        {"DBUS_SYSTEM_BUS_ADDRESS=" + bus_address},
                        log});
  ::close(log);
  if (!pid) return base::Fail(base::Wrap("polkit stand-in", pid.error()));
  p->pid_ = *pid;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto owner = p->conn_->Call({}, {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "NameHasOwner", {bus::Value(kName)}});
    if (owner && !owner->empty() && owner->front().GetOr(false)) return p;
    int status = 0;
    if (::waitpid(p->pid_, &status, WNOHANG) == p->pid_) {
      p->pid_ = -1;
      return base::Fail("polkit stand-in ended: " + ReadAll(p->log_path_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return base::Fail("polkit stand-in did not take its name: " + ReadAll(p->log_path_));
}

PolkitStandIn::~PolkitStandIn() {
  Stop();
  if (conn_) (void)conn_->Close();
  if (!log_path_.empty()) ::unlink(log_path_.c_str());
}

void PolkitStandIn::Stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

base::Result<std::vector<bus::Value>> PolkitStandIn::Mock(const std::string& member, std::vector<bus::Value> args) {
  return conn_->Call({}, {kName, kPath, kMockInterface, member, std::move(args)});
}

base::Result<void> PolkitStandIn::SetAllowed(const std::vector<std::string>& actions) {
  auto r = Mock("SetAllowed", {bus::StringArray(actions)});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<void> PolkitStandIn::SetDelay(double seconds) {
  auto r = Mock("SetDelay", {bus::Value(seconds)});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<void> PolkitStandIn::ClearChecks() {
  auto r = Mock("ClearCalls", {});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// GetMethodCalls answers a(tav): a time and the arguments, each in a variant.
base::Result<std::vector<PolkitCheck>> PolkitStandIn::Checks() {
  auto r = Mock("GetMethodCalls", {bus::Value("CheckAuthorization")});
  if (!r) return base::Fail(r.error());
  std::vector<PolkitCheck> checks;
  const auto* calls = r->empty() ? nullptr : r->front().Get<bus::Array>();
  if (calls == nullptr) return base::Fail("polkit stand-in: unexpected reply " + bus::ToText(r->front()));
  for (const bus::Value& call : calls->items) {
    const auto& fields = call.Get<bus::Struct>()->fields;
    const auto& args = fields.at(1).Get<bus::Array>()->items;
    auto arg = [&](std::size_t i) -> const bus::Value& { return args.at(i).Get<bus::Variant>()->inner(); };
    PolkitCheck check;
    const auto& subject = arg(0).Get<bus::Struct>()->fields;
    check.subject_kind = subject.at(0).GetOr(std::string());
    if (const bus::Value* name = subject.at(1).Get<bus::Dict>()->Find("name")) {
      check.subject_name = name->Get<bus::Variant>()->inner().GetOr(std::string());
    }
    check.action = arg(1).GetOr(std::string());
    check.flags = arg(3).GetOr(uint32_t{0});
    checks.push_back(check);
  }
  return checks;
}

}  // namespace testing_support
