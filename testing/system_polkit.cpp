#include "testing/system_polkit.h"

namespace testing_support {

namespace {

constexpr char kName[] = "org.freedesktop.PolicyKit1";
constexpr char kPath[] = "/org/freedesktop/PolicyKit1/Authority";
constexpr char kMockInterface[] = "org.freedesktop.DBus.Mock";

}  // namespace

base::Result<std::unique_ptr<PolkitStandIn>> PolkitStandIn::Start(const PrivateBus& bus) {
  std::unique_ptr<PolkitStandIn> p(new PolkitStandIn());
  auto mock = DBusMock::StartTemplate(bus, "polkitd", kName);
  if (!mock) return base::Fail(base::Wrap("polkit stand-in", mock.error()));
  p->mock_ = std::move(*mock);
  auto conn = bus::Connection::Open(bus.Address());
  if (!conn) return base::Fail(base::Wrap("polkit stand-in", conn.error()));
  p->conn_ = *conn;
  return p;
}

PolkitStandIn::~PolkitStandIn() {
  // Null when Start gave up before the connection was opened.
  if (conn_) (void)conn_->Close();
}

// Only the mock goes; conn_ stays open until destruction. A second Stop does nothing.
void PolkitStandIn::Stop() { mock_.reset(); }

base::Result<void> PolkitStandIn::Mock(const std::string& member, std::vector<bus::Value> args) {
  // The empty stop token means this call cannot be cancelled from here.
  auto r = conn_->Call({}, {kName, kPath, kMockInterface, member, std::move(args)});
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<void> PolkitStandIn::SetAllowed(const std::vector<std::string>& actions) {
  return Mock("SetAllowed", {bus::StringArray(actions)});
}

base::Result<void> PolkitStandIn::SetDelay(double seconds) { return Mock("SetDelay", {bus::Value(seconds)}); }

base::Result<void> PolkitStandIn::SetHanging(bool hanging) { return Mock("SimulateHang", {bus::Value(hanging)}); }

// CheckAuthorization's arguments: subject (sa{sv}), action, details, flags, cancellation id.
base::Result<std::vector<PolkitCheck>> PolkitStandIn::Checks() {
  auto calls = MockCalls(*conn_, kName, kPath, "CheckAuthorization");
  if (!calls) return base::Fail(calls.error());
  std::vector<PolkitCheck> checks;
  for (const std::vector<bus::Value>& args : *calls) {
    // The count is checked first because args[0], args[1] and args[3] are indexed without further
    // checks. One call of another shape fails the whole result.
    const bus::Struct* subject = args.size() == 5 ? args[0].Get<bus::Struct>() : nullptr;
    if (subject == nullptr || subject->fields.size() != 2) return base::Fail("polkit stand-in: unexpected call");
    PolkitCheck check;
    check.subject_kind = subject->fields[0].GetOr(std::string());
    if (const bus::Dict* details = subject->fields[1].Get<bus::Dict>()) {
      // The details map strings to variants, so the name has to be unwrapped; without one,
      // subject_name stays empty.
      if (const bus::Value* name = details->Find("name"); name != nullptr && name->Get<bus::Variant>() != nullptr) {
        check.subject_name = name->Get<bus::Variant>()->inner().GetOr(std::string());
      }
    }
    check.action = args[1].GetOr(std::string());
    check.flags = args[3].GetOr(uint32_t{0});
    checks.push_back(check);
  }
  return checks;
}

}  // namespace testing_support
