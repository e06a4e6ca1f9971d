// The whole Flatpak path over the bus: `tamsel`, run as an ordinary user on a
// private session bus, against an offline repository added as a user remote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "pkg/bus/connection.h"
#include "pkg/storeapi/json.h"
#include "testing/daemon_process.h"
#include "testing/empty_feed.h"
#include "testing/flatpak_repo.h"
#include "testing/private_bus.h"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kBusName = "io.quillmoor.Store.User";
constexpr const char* kObjectPath = "/io/quillmoor/Store/User";
constexpr const char* kInterface = "io.quillmoor.Store.User";
constexpr const char* kRemote = "testrepo";

class FlatpakEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "this test runs as root, like CI";
    auto repo = FlatpakRepo::Shared();
    ASSERT_TRUE(repo) << repo.error().Text();
    repo_ = *repo;
    auto session = PrivateBus::Start(BusType::kSession);
    ASSERT_TRUE(session) << session.error().Text();
    session_ = std::move(*session);
    // Flatpak asks the system bus (parental controls) before it installs for
    // an ordinary user; a bus without services lets it go on.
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
    // No poller: nothing but the calls below runs the tool.
    WriteOwned(home_->Home() + "/.config/quillmoor/store/store.toml", "[poller]\ninterval = \"0s\"\n");

    std::vector<std::string> env = home_->Env();
    env.push_back("FLATPAK_USER_DIR=" + home_->UserInstallation());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session_->Address());
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + system_->Address());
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

  // Calls a store member and gives its one text reply.
  std::string Call(const std::string& member, std::vector<bus::Value> args = {}) {
    auto reply = client_->Call({}, {kBusName, kObjectPath, kInterface, member, std::move(args)});
    EXPECT_TRUE(reply) << member << ": " << (reply ? "" : reply.error().Text()) << "\n" << tamsel_->Output();
    if (!reply || reply->empty()) return "";
    return reply->front().GetOr<std::string>("");
  }

  template <typename T>
  T Decode(const std::string& json) {
    auto decoded = storeapi::Unmarshal<T>(json);
    EXPECT_TRUE(decoded) << json << ": " << (decoded ? "" : decoded.error().Text());
    return decoded ? *decoded : T{};
  }

  struct Outcome {
    std::vector<std::string> progress;  // messages, in order
    bool completed = false;
    bool success = false;
    std::string error;
  };

  // The signals of one operation until its completion.
  Outcome WaitForOperation(const std::string& op_id, std::chrono::milliseconds timeout = 60s) {
    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!outcome.completed && std::chrono::steady_clock::now() < deadline) {
      auto signal = signals_->PopFor(200ms);
      if (!signal || signal->args.empty() || signal->args[0].GetOr<std::string>("") != op_id) continue;
      if (signal->member == "OperationProgress" && signal->args.size() == 3) {
        EXPECT_EQ(signal->args[1].GetOr<double>(-1), 0.0);
        outcome.progress.push_back(signal->args[2].GetOr<std::string>(""));
      } else if (signal->member == "OperationCompleted" && signal->args.size() == 3) {
        outcome.completed = true;
        outcome.success = signal->args[1].GetOr<bool>(false);
        outcome.error = signal->args[2].GetOr<std::string>("");
      }
    }
    return outcome;
  }

  FlatpakRepo* repo_ = nullptr;
  std::unique_ptr<PrivateBus> session_;
  std::unique_ptr<PrivateBus> system_;
  std::unique_ptr<FlatpakHome> home_;
  std::unique_ptr<DaemonProcess> tamsel_;
  std::shared_ptr<bus::Connection> client_;
  std::shared_ptr<bus::SignalQueue> signals_;
  testing_support::EmptyAppImageFeed feed_;
};

TEST_F(FlatpakEndToEndTest, SearchInstallUpdateAndRemoveAnAppOverTheBus) {
  const std::string app = FlatpakRepo::kAppID;

  // The backend is there and sees the tool.
  const auto backends = Decode<std::vector<storeapi::BackendInfo>>(Call("ListBackends"));
  EXPECT_THAT(backends, Contains(AllOf(Field(&storeapi::BackendInfo::Backend, "flatpak"),
                                       Field(&storeapi::BackendInfo::Available, true),
                                       Field(&storeapi::BackendInfo::Scope, "user"),
                                       Field(&storeapi::BackendInfo::Disabled, false))));

  // The repository becomes a user remote, and its catalogue is fetched.
  auto added = client_->Call({}, {kBusName, kObjectPath, kInterface, "AddRepository",
                                  {bus::Value("flatpak"), bus::Value(kRemote), bus::Value(repo_->RepoFileUrl())}});
  ASSERT_TRUE(added) << added.error().Text();
  Call("AddRepository", {bus::Value("appimage"), bus::Value("feed"), bus::Value(feed_.URL())});
  Call("Refresh");
  const auto repos = Decode<std::vector<storeapi::Repository>>(Call("ListRepositories", {bus::Value("flatpak")}));
  EXPECT_THAT(repos, Contains(Field(&storeapi::Repository::URL, repo_->Url())));

  // Search finds the app with its catalogue name and summary.
  const auto found = Decode<std::vector<storeapi::SearchResult>>(Call("Search", {bus::Value("Hello")}));
  const auto hit = std::find_if(found.begin(), found.end(), [&](const auto& r) { return r.ID == app; });
  ASSERT_NE(hit, found.end()) << Call("Search", {bus::Value("Hello")});
  EXPECT_EQ(hit->Name, FlatpakRepo::kAppName);
  EXPECT_EQ(hit->Summary, FlatpakRepo::kAppSummary);
  EXPECT_EQ(hit->Backend, "flatpak");

  // GetDetails describes it from the catalogue.
  const auto details = Decode<storeapi::Package>(Call("GetDetails", {bus::Value(app), bus::Value("flatpak")}));
  EXPECT_EQ(details.ID, app);
  EXPECT_EQ(details.Name, FlatpakRepo::kAppName);
  EXPECT_EQ(details.Summary, FlatpakRepo::kAppSummary);
  EXPECT_EQ(details.License, FlatpakRepo::kAppLicense);
  ASSERT_TRUE(details.AppStream);
  EXPECT_EQ(details.AppStream->OriginRemote, kRemote);

  // Install returns an operation id, then progress and a successful completion.
  const std::string install_id = Call("Install", {bus::Value(app), bus::Value("")});
  ASSERT_FALSE(install_id.empty());
  const Outcome installed = WaitForOperation(install_id);
  ASSERT_TRUE(installed.completed) << tamsel_->Output();
  EXPECT_TRUE(installed.success) << installed.error;
  EXPECT_THAT(installed.progress, Not(IsEmpty()));
  EXPECT_THAT(installed.progress, Contains(HasSubstr(app)));

  // The installed list shows it with its desktop entry; its icon is a file of
  // the installation (the catalogue's cached one, which takes precedence).
  const auto listed = Decode<std::vector<storeapi::InstalledPackage>>(Call("ListInstalled"));
  const auto mine = std::find_if(listed.begin(), listed.end(), [&](const auto& p) { return p.ID == app; });
  ASSERT_NE(mine, listed.end());
  EXPECT_EQ(mine->Name, FlatpakRepo::kAppName);
  EXPECT_EQ(mine->Version, repo_->Version());
  EXPECT_EQ(mine->Scope, "user");
  EXPECT_EQ(mine->DesktopIDs, std::vector<std::string>{app + ".desktop"});
  EXPECT_THAT(mine->IconURL, ::testing::StartsWith("file://" + home_->UserInstallation() + "/"));

  // A new commit in the repository is seen as an update.
  ASSERT_TRUE(repo_->Publish("9.0"));
  const auto updates = Decode<std::vector<storeapi::UpdateInfo>>(Call("CheckUpdates"));
  EXPECT_THAT(updates, Contains(Field(&storeapi::UpdateInfo::PackageID, app)));

  // Uninstall removes it.
  const std::string uninstall_id = Call("Uninstall", {bus::Value(app), bus::Value("")});
  ASSERT_FALSE(uninstall_id.empty());
  const Outcome removed = WaitForOperation(uninstall_id);
  ASSERT_TRUE(removed.completed) << tamsel_->Output();
  EXPECT_TRUE(removed.success) << removed.error;
  const auto after = Decode<std::vector<storeapi::InstalledPackage>>(Call("ListInstalled"));
  EXPECT_THAT(after, Not(Contains(Field(&storeapi::InstalledPackage::ID, app))));
}

TEST_F(FlatpakEndToEndTest, AFailedInstallIsReportedInTheCompletion) {
  // No remote offers the app.
  const std::string op_id = Call("Install", {bus::Value(FlatpakRepo::kAppID), bus::Value("flatpak")});
  ASSERT_FALSE(op_id.empty());
  const Outcome outcome = WaitForOperation(op_id);
  ASSERT_TRUE(outcome.completed) << tamsel_->Output();
  EXPECT_FALSE(outcome.success);
  EXPECT_EQ(outcome.error, std::string("flatpak install -y --noninteractive -- ") + FlatpakRepo::kAppID +
                               ": exit status 1");
}

}  // namespace
}  // namespace testing_support
