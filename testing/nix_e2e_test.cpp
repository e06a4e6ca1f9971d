// The Nix backend end to end over the bus: `tamsel`, run as an ordinary user
// on a private session bus, with the stand-in `nix` first on its PATH, a
// loopback package search service named in its own settings file, and the
// real `flatpak` against the offline test repository beside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/empty_feed.h"
#include "testing/flatpak_repo.h"
#include "testing/nix_fake.h"
#include "testing/patience.h"
#include "testing/tamsel_session.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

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
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "this test runs as root, like CI";
    auto repo = FlatpakRepo::Shared();
    ASSERT_TRUE(repo) << repo.error().Text();
    repo_ = *repo;

    auto session = TamselSession::Create({.system_bus = true, .flatpak_home = true});
    ASSERT_TRUE(session) << session.error().Text();
    tamsel_ = std::move(*session);
    // No poller; the search service of this test with a login of its own.
    ASSERT_TRUE(tamsel_->WriteSettings("[poller]\ninterval = \"0s\"\n"));
    ASSERT_TRUE(tamsel_->WriteSettings(
        "endpoint = \"" + search_.Endpoint() + "\"\nusername = \"tester\"\npassword = \"hunter2-secret\"\n",
        "nixsearch.toml"));

    nix_.On("version", NixReply{.out = "nix (Nix) 2.18.1\n"});
    nix_.On("eval", NixReply{.out = "24.05\n"});
    nix_.On("profile-list", NixReply{.out = R"({"version": 2, "elements": {}})"});
    nix_.On("profile-add", NixReply{.script = kLicenceGate});

    const char* path = std::getenv("PATH");
    auto started = tamsel_->Start({"PATH=" + nix_.BinDir() + ":" + std::string(path ? path : "/usr/bin:/bin")});
    ASSERT_TRUE(started) << started.error().Text();
  }

  FlatpakRepo* repo_ = nullptr;
  FakeNix nix_;
  SearchService search_;
  std::unique_ptr<TamselSession> tamsel_;
  testing_support::EmptyAppImageFeed feed_;
};

TEST_F(NixEndToEndTest, SearchMergesNixWithFlatpakAndALicenceIsAcceptedBeforeTheRetriedInstall) {
  // The backend is registered and reports the tool's version.
  const auto backends = storeapi::Unmarshal<std::vector<storeapi::BackendInfo>>(tamsel_->Call("ListBackends"));
  ASSERT_TRUE(backends);
  EXPECT_THAT(*backends, Contains(storeapi::BackendInfo{"nix", true, "2.18.1", "user", false}));

  // Flatpak's catalogue comes from the offline repository.
  ASSERT_TRUE(
      tamsel_->Send("AddRepository", {bus::Value("flatpak"), bus::Value(kRemote), bus::Value(repo_->RepoFileUrl())}));
  tamsel_->Call("AddRepository", {bus::Value("appimage"), bus::Value("feed"), bus::Value(feed_.URL())});
  tamsel_->Call("Refresh");

  // One search answers from both backends; Nix's part comes from the service
  // named in the settings file, logged in with the credentials given there.
  const std::string text = tamsel_->Call("Search", {bus::Value("hello")});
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
  EXPECT_THAT(tamsel_->Call("GetDaemonSettings"), Not(HasSubstr("hunter2")));

  // The refused install: the licence request first, then the failure.
  const std::string first = tamsel_->Call("Install", {bus::Value("vscode"), bus::Value("nix")});
  ASSERT_FALSE(first.empty());
  const OperationSignals refused = tamsel_->WaitForCompletion(first, testing_support::kPatience);
  ASSERT_TRUE(refused.completed) << tamsel_->Output();
  EXPECT_FALSE(refused.success);
  EXPECT_EQ(refused.error, "nix: license acceptance required for: vscode");
  const std::vector<std::string> members = refused.Members();
  EXPECT_EQ(members.back(), "OperationCompleted");
  ASSERT_THAT(members, Contains("LicenseRequired"));
  EXPECT_EQ(members.end()[-2], "LicenseRequired");
  const bus::Message& licence = refused.signals.end()[-2];
  ASSERT_EQ(licence.args.size(), 3u);
  EXPECT_EQ(licence.args[1], bus::Value("nix"));
  EXPECT_EQ(licence.args[2], bus::Value("[\"vscode\"]"));

  // Accepting writes the managed configuration.
  tamsel_->Call("AcceptNixLicense", {bus::Value("[\"vscode\"]")});
  const std::string config = ReadFile(tamsel_->ConfigHome() + "/nixpkgs/config.nix");
  EXPECT_EQ(config,
            "# Managed by Quillmoor Store. Manual edits will be overwritten.\n{\n  vscode.acceptLicense = true;\n}\n");

  // The retried install runs with that file and succeeds.
  const std::string second = tamsel_->Call("Install", {bus::Value("vscode"), bus::Value("nix")});
  const OperationSignals installed = tamsel_->WaitForCompletion(second, testing_support::kPatience);
  ASSERT_TRUE(installed.completed) << tamsel_->Output();
  EXPECT_TRUE(installed.success) << installed.error;
  const auto adds = nix_.CallsOf("profile-add");
  ASSERT_EQ(adds.size(), 2u);
  EXPECT_THAT(adds.back().env, Contains("NIXPKGS_CONFIG=" + tamsel_->ConfigHome() + "/nixpkgs/config.nix"));
  EXPECT_THAT(tamsel_->Output(), Not(HasSubstr("hunter2")));
}

}  // namespace
}  // namespace testing_support
