/*
 * Runs the tamsel daemon against a temporary home and private buses, and talks to it as a bus
 * client. Create prepares the home, the buses and the client connection; Start then launches the
 * daemon and subscribes to its signals. Send and Call make method calls over that client, while
 * WaitForCompletion takes signals from the queue Start created, so it works only after Start.
 */
#include "testing/tamsel_session.h"

namespace testing_support {

using namespace std::chrono_literals;

std::vector<std::string> OperationSignals::Members() const {
  std::vector<std::string> members;
  for (const bus::Message& signal : signals) members.push_back(signal.member);
  return members;
}

// Each resource moves into the session as soon as it exists, so an early error return releases
// what was already set up.
base::Result<std::unique_ptr<TamselSession>> TamselSession::Create(TamselSessionOptions options) {
  std::unique_ptr<TamselSession> session(new TamselSession());
  if (options.flatpak_home) {
    // The test process keeps its own environment; Start passes this home's variables to the daemon
    // instead.
    auto home = FlatpakHome::Create({.apply_to_process = false, .owner_uid = kNobodyUid, .owner_gid = kNobodyGid});
    if (!home) return base::Fail(base::Wrap("home", home.error()));
    session->flatpak_home_ = std::move(*home);
    session->home_ = session->flatpak_home_->Home();
  } else {
    auto home = OwnedTempDir::Create();
    if (!home) return base::Fail(base::Wrap("home", home.error()));
    session->plain_home_ = std::move(*home);
    session->home_ = session->plain_home_->Path();
  }
  auto session_bus = PrivateBus::Start(BusType::kSession);
  if (!session_bus) return base::Fail(base::Wrap("session bus", session_bus.error()));
  session->session_bus_ = std::move(*session_bus);
  if (options.system_bus) {
    auto system_bus = PrivateBus::Start(BusType::kSystem);
    if (!system_bus) return base::Fail(base::Wrap("system bus", system_bus.error()));
    session->system_bus_ = std::move(*system_bus);
  }
  auto client = bus::Connection::Open(session->session_bus_->Address());
  if (!client) return base::Fail(base::Wrap("client", client.error()));
  session->client_ = *client;
  return session;
}

TamselSession::~TamselSession() {
  if (client_) (void)client_->Close();
}

base::Result<void> TamselSession::Start(std::vector<std::string> env) {
  // daemon_ stays set even when a later step of Start fails, so a failed start past the launch
  // cannot be retried on the same session.
  if (daemon_) return base::Fail("tamsel already started");
  std::vector<std::string> full = {"HOME=" + home_, "XDG_CONFIG_HOME=" + ConfigHome(), "XDG_DATA_HOME=" + DataHome(),
                                   "DBUS_SESSION_BUS_ADDRESS=" + session_bus_->Address(), "TAMSEL_DEBUG="};
  if (system_bus_) full.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + system_bus_->Address());
  // Both spellings are blanked because programs differ in which they read. A caller can still set
  // one through env, which is appended later.
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    full.push_back(std::string(proxy) + "=");
  }
  if (flatpak_home_) {
    for (std::string& e : flatpak_home_->Env()) full.push_back(std::move(e));
    full.push_back("FLATPAK_USER_DIR=" + flatpak_home_->UserInstallation());
  }
  full.insert(full.end(), env.begin(), env.end());  // the later of two entries with one name wins

  auto daemon = DaemonProcess::Start({AsNobody({TAMSEL_BINARY}), full});
  if (!daemon) return base::Fail(base::Wrap("tamsel", daemon.error()));
  daemon_ = std::move(*daemon);
  if (!daemon_->WaitForOutput("tamsel online", 120s)) return base::Fail("tamsel not online:\n" + daemon_->Output());

  // Subscribing before Start returns means operations the test begins afterwards have their
  // signals queued.
  signals_ = std::make_shared<bus::SignalQueue>(4096);
  auto match = client_->AddMatch({kBusName, kObjectPath, kInterface, "", ""}, signals_);
  if (!match) return base::Fail(base::Wrap("operation signals", match.error()));
  return base::Ok();
}

base::Result<std::vector<bus::Value>> TamselSession::Send(const std::string& member, std::vector<bus::Value> args,
                                                          std::stop_token stop) {
  return client_->Call(stop, {kBusName, kObjectPath, kInterface, member, std::move(args)});
}

// An empty result is ambiguous: it stands for a failed call, a reply without values, or a first
// value that is not a string. Only the failed call also records a test failure.
std::string TamselSession::Call(const std::string& member, std::vector<bus::Value> args) {
  auto reply = Send(member, std::move(args));
  EXPECT_TRUE(reply) << member << ": " << (reply ? "" : reply.error().Text()) << "\n" << Output();
  if (!reply || reply->empty()) return "";
  return reply->front().GetOr<std::string>("");
}

// Signals of other operations are taken off the queue and dropped. If B completes while a test
// waits for A, a later wait for B runs to its timeout, so overlapping operations cannot be awaited
// one after another.
OperationSignals TamselSession::WaitForCompletion(const std::string& op_id, std::chrono::milliseconds timeout) {
  OperationSignals outcome;
  if (!signals_) {
    ADD_FAILURE() << "WaitForCompletion before Start";
    return outcome;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!outcome.completed && std::chrono::steady_clock::now() < deadline) {
    // Short waits let the deadline be checked again; a wait begun at 990 ms of a 1000 ms timeout
    // may end near 1190 ms.
    auto signal = signals_->PopFor(200ms);
    if (!signal || signal->args.empty() || signal->args[0].GetOr<std::string>("") != op_id) continue;
    outcome.signals.push_back(*signal);
    // A signal with another argument count is kept in signals but not unpacked, and such a
    // completion does not end the loop. A progress of -1 marks a value that was not a double.
    if (signal->member == "OperationProgress" && signal->args.size() == 3) {
      outcome.progress.emplace_back(signal->args[1].GetOr<double>(-1), signal->args[2].GetOr<std::string>(""));
    } else if (signal->member == "OperationCompleted" && signal->args.size() == 3) {
      outcome.completed = true;
      outcome.success = signal->args[1].GetOr<bool>(false);
      outcome.error = signal->args[2].GetOr<std::string>("");
    }
  }
  // After a timeout, completed is still false and the signals seen so far are returned, so callers
  // must check completed before trusting success.
  return outcome;
}

}  // namespace testing_support
