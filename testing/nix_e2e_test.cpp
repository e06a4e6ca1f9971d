// The Nix backend end to end over the bus: `tamsel`, run as an ordinary user
// on a private session bus, with the stand-in `nix` first on its PATH, a
// loopback package search service named in its own settings file, and the
// real `flatpak` against the offline test repository beside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "pkg/bus/connection.h"
#include "pkg/storeapi/json.h"
#include "testing/daemon_process.h"
#include "testing/empty_feed.h"
#include "testing/flatpak_repo.h"
#include "testing/nix_fake.h"
#include "testing/private_bus.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kBusName = "io.quillmoor.Store.User";
constexpr const char* kObjectPath = "/io/quillmoor/Store/User";
constexpr const char* kInterface = "io.quillmoor.Store.User";
constexpr const char* kRemote = "testrepo";

// "profile add" refuses vscode until config.nix accepts its licence.
constexpr const char* kLicenceGate = R"(last=""; for a; do last="$a"; done
if [ "$last" = "nixpkgs#vscode" ] && ! grep -q 'vscode.acceptLicense = true;' "${NIXPKGS_CONFIG:-/nonexistent}" 2>/dev/null; then
  echo "error: Package 'vscode-1.85.0' has an unfree license ('unfree'), refusing to evaluate."
  echo "       a) To accept it, add to config.nix:"
  echo "            vscode.acceptLicense = true;"
  exit 1
fi
echo "installing $last")";

// A package search service that answers every query with one Nix package and
// keeps the credentials it was sent.
class SearchService {
 public:
  SearchService() {
    server_.Post(R"(/backend/([^/]+)/_search)", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        authorization_ = req.get_header_value("Authorization");
      }
      nlohmann::json hit = {{"_source",
                             {{"package_attr_name", "hello"},
                              {"package_pname", "hello"},
                              {"package_pversion", "2.12.1"},
                              {"package_description", "Hello from nixpkgs"}}}};
      res.set_content(nlohmann::json{{"hits", {{"hits", {hit}}}}}.dump(), "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop that comes before the listening starts would be missed.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SearchService() {
    server_.stop();
    thread_.join();
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/backend"; }
  std::string Authorization() const {
    std::lock_guard lock(mu_);
    return authorization_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::string authorization_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class NixEndToEndTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
  }

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "this test runs as root, like CI";
    auto repo = FlatpakRepo::Shared();
    ASSERT_TRUE(repo) << repo.error().Text();
    repo_ = *repo;
    auto session = PrivateBus::Start(BusType::kSession);
    ASSERT_TRUE(session) << session.error().Text();
    session_ = std::move(*session);
    auto system = PrivateBus::Start(BusType::kSystem);
    ASSERT_TRUE(system) << system.error().Text();
    system_ = std::move(*system);

    FlatpakHomeOptions home_options;
    home_options.apply_to_process = false;
    home_options.owner_uid = kNobodyUid;
    home_options.owner_gid = kNobodyGid;
    auto home = FlatpakHome::Create(home_options);
    ASSERT_TRUE(home) << home.error().Text();
    home_ = std::move(*home);

    std::vector<std::string> env = home_->Env();
    for (const std::string& e : env) {
      if (e.starts_with("XDG_CONFIG_HOME=")) config_home_ = e.substr(16);
    }
    ASSERT_FALSE(config_home_.empty());
    // No poller; the search service of this test with a login of its own.
    WriteOwned(config_home_ + "/quillmoor/store/store.toml", "[poller]\ninterval = \"0s\"\n");
    WriteOwned(config_home_ + "/quillmoor/store/nixsearch.toml",
               "endpoint = \"" + search_.Endpoint() + "\"\nusername = \"tester\"\npassword = \"hunter2-secret\"\n");

    nix_.On("version", NixReply{.out = "nix (Nix) 2.18.1\n"});
    nix_.On("eval", NixReply{.out = "24.05\n"});
    nix_.On("profile-list", NixReply{.out = R"({"version": 2, "elements": {}})"});
    nix_.On("profile-add", NixReply{.script = kLicenceGate});

    env.push_back("FLATPAK_USER_DIR=" + home_->UserInstallation());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session_->Address());
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + system_->Address());
    env.push_back("PATH=" + nix_.BinDir() + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    env.push_back("TAMSEL_DEBUG=");
    auto tamsel = DaemonProcess::Start({AsNobody({TAMSEL_BINARY}), env});
    ASSERT_TRUE(tamsel) << tamsel.error().Text();
    tamsel_ = std::move(*tamsel);
    ASSERT_TRUE(tamsel_->WaitForOutput("tamsel online", 15s)) << tamsel_->Output();

    auto client = bus::Connection::Open(session_->Address());
    ASSERT_TRUE(client) << client.error().Text();
    client_ = *client;
    signals_ = std::make_shared<bus::SignalQueue>(4096);
    ASSERT_TRUE(client_->AddMatch({kBusName, kObjectPath, kInterface, "", ""}, signals_));
  }

  void TearDown() override {
    if (client_) (void)client_->Close();
  }

  void WriteOwned(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << content;
    for (std::filesystem::path p = path; p.string().size() > home_->Root().size(); p = p.parent_path()) {
      ASSERT_EQ(::chown(p.c_str(), kNobodyUid, kNobodyGid), 0) << p;
    }
  }

  std::string Call(const std::string& member, std::vector<bus::Value> args = {}) {
    auto reply = client_->Call({}, {kBusName, kObjectPath, kInterface, member, std::move(args)});
    EXPECT_TRUE(reply) << member << ": " << (reply ? "" : reply.error().Text()) << "\n" << tamsel_->Output();
    if (!reply || reply->empty()) return "";
    return reply->front().GetOr<std::string>("");
  }

  struct Outcome {
    std::vector<std::string> signals;  // member names of this operation, in order
    std::vector<std::string> licence_args;
    bool completed = false;
    bool success = false;
    std::string error;
  };

  Outcome WaitForOperation(const std::string& op_id, std::chrono::milliseconds timeout = 30s) {
    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!outcome.completed && std::chrono::steady_clock::now() < deadline) {
      auto signal = signals_->PopFor(200ms);
      if (!signal || signal->args.empty() || signal->args[0].GetOr<std::string>("") != op_id) continue;
      outcome.signals.push_back(signal->member);
      if (signal->member == "LicenseRequired" && signal->args.size() == 3) {
        outcome.licence_args = {signal->args[1].GetOr<std::string>(""), signal->args[2].GetOr<std::string>("")};
      } else if (signal->member == "OperationCompleted" && signal->args.size() == 3) {
        outcome.completed = true;
        outcome.success = signal->args[1].GetOr<bool>(false);
        outcome.error = signal->args[2].GetOr<std::string>("");
      }
    }
    return outcome;
  }

  FlatpakRepo* repo_ = nullptr;
  FakeNix nix_;
  SearchService search_;
  std::string config_home_;
  std::unique_ptr<PrivateBus> session_;
  std::unique_ptr<PrivateBus> system_;
  std::unique_ptr<FlatpakHome> home_;
  std::unique_ptr<DaemonProcess> tamsel_;
  std::shared_ptr<bus::Connection> client_;
  std::shared_ptr<bus::SignalQueue> signals_;
  testing_support::EmptyAppImageFeed feed_;
};

TEST_F(NixEndToEndTest, SearchMergesNixWithFlatpakAndALicenceIsAcceptedBeforeTheRetriedInstall) {
  // The backend is registered and reports the tool's version.
  const auto backends = storeapi::Unmarshal<std::vector<storeapi::BackendInfo>>(Call("ListBackends"));
  ASSERT_TRUE(backends);
  EXPECT_THAT(*backends, Contains(storeapi::BackendInfo{"nix", true, "2.18.1", "user", false}));

  // Flatpak's catalogue comes from the offline repository.
  ASSERT_TRUE(client_->Call({}, {kBusName, kObjectPath, kInterface, "AddRepository",
                                 {bus::Value("flatpak"), bus::Value(kRemote), bus::Value(repo_->RepoFileUrl())}}));
  Call("AddRepository", {bus::Value("appimage"), bus::Value("feed"), bus::Value(feed_.URL())});
  Call("Refresh");

  // One search answers from both backends; Nix's part comes from the service
  // named in the settings file, logged in with the credentials given there.
  const std::string text = Call("Search", {bus::Value("hello")});
  const auto found = storeapi::Unmarshal<std::vector<storeapi::SearchResult>>(text);
  ASSERT_TRUE(found) << text;
  std::set<std::string> backends_seen;
  for (const auto& result : *found) {
    backends_seen.insert(result.Backend);
    for (const auto& source : result.Sources) backends_seen.insert(source.Backend);
  }
  EXPECT_THAT(backends_seen, Contains("nix")) << text;
  EXPECT_THAT(backends_seen, Contains("flatpak")) << text;
  EXPECT_EQ(search_.Authorization(), "Basic dGVzdGVyOmh1bnRlcjItc2VjcmV0");  // tester:hunter2-secret
  EXPECT_THAT(nix_.CallsOf("search"), ::testing::IsEmpty());
  EXPECT_THAT(Call("GetDaemonSettings"), Not(HasSubstr("hunter2")));

  // The refused install: the licence request first, then the failure.
  const std::string first = Call("Install", {bus::Value("vscode"), bus::Value("nix")});
  ASSERT_FALSE(first.empty());
  const Outcome refused = WaitForOperation(first);
  ASSERT_TRUE(refused.completed) << tamsel_->Output();
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error, "nix: license acceptance required for: vscode");
  EXPECT_EQ(refused.signals.back(), "OperationCompleted");
  ASSERT_THAT(refused.signals, Contains("LicenseRequired"));
  EXPECT_EQ(refused.signals.end()[-2], "LicenseRequired");
  EXPECT_EQ(refused.licence_args, (std::vector<std::string>{"nix", "[\"vscode\"]"}));

  // Accepting writes the managed configuration.
  Call("AcceptNixLicense", {bus::Value("[\"vscode\"]")});
  const std::string config = ReadFile(config_home_ + "/nixpkgs/config.nix");
  EXPECT_EQ(config,
            "# Managed by Quillmoor Store. Manual edits will be overwritten.\n{\n  vscode.acceptLicense = true;\n}\n");

  // The retried install runs with that file and succeeds.
  const std::string second = Call("Install", {bus::Value("vscode"), bus::Value("nix")});
  const Outcome installed = WaitForOperation(second);
  ASSERT_TRUE(installed.completed) << tamsel_->Output();
  EXPECT_TRUE(installed.success) << installed.error;
  const auto adds = nix_.CallsOf("profile-add");
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_THAT(adds.back().env, Contains("NIXPKGS_CONFIG=" + config_home_ + "/nixpkgs/config.nix"));
  EXPECT_THAT(tamsel_->Output(), Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace testing_support
