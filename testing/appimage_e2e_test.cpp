// The AppImage path end to end: `tamsel`, run as an ordinary user on a private
// session bus, against a loopback server with a catalogue feed and an
// AppImage-shaped file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "internal/adapter/appimage/loopback_server_test_util.h"
#include "pkg/bus/connection.h"
#include "pkg/storeapi/json.h"
#include "testing/appimage_builder.h"
#include "testing/daemon_process.h"
#include "testing/private_bus.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;

constexpr const char* kBusName = "io.quillmoor.Store.User";
constexpr const char* kObjectPath = "/io/quillmoor/Store/User";
constexpr const char* kInterface = "io.quillmoor.Store.User";

class AppImageEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "this test runs as root, like CI";
    auto home = OwnedTempDir::Create();
    ASSERT_TRUE(home) << home.error().Text();
    home_ = std::move(*home);
    auto session = PrivateBus::Start(BusType::kSession);
    ASSERT_TRUE(session) << session.error().Text();
    session_ = std::move(*session);

    const std::string built = home_->Path() + "/build/Demo-1.0.AppImage";
    fs::create_directories(home_->Path() + "/build");
    ASSERT_TRUE(BuildAppImage(SampleAppImage("Demo"), built));
    std::ifstream in(built, std::ios::binary);
    server_.Set("/files/Demo-1.0.AppImage",
                appimage::testutil::Answer{.body = std::string(std::istreambuf_iterator<char>(in), {})});
    server_.Set("/feed.json", appimage::testutil::Answer{.body = R"({"items":[{"name":"Demo",
        "description":"<p>A demo editor.</p>","links":[{"type":"Download","url":")" +
                                                                 server_.URL("/files/Demo-1.0.AppImage") +
                                                                 R"("}]}]})"});
    // No poller: nothing but the calls below does any work.
    WriteOwned(Home() + "/.config/quillmoor/store/store.toml", "[poller]\ninterval = \"0s\"\n");

    std::vector<std::string> env = {"HOME=" + Home(), "XDG_DATA_HOME=", "XDG_CONFIG_HOME=",
                                    "DBUS_SESSION_BUS_ADDRESS=" + session_->Address(), "TAMSEL_DEBUG="};
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      env.push_back(std::string(proxy) + "=");
    }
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

  std::string Home() const { return home_->Path(); }

  void WriteOwned(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << content;
    for (fs::path p = path; p.string().size() > Home().size(); p = p.parent_path()) {
      ASSERT_EQ(::chown(p.c_str(), kNobodyUid, kNobodyGid), 0) << p;
    }
  }

  base::Result<std::vector<bus::Value>> Send(const std::string& member, std::vector<bus::Value> args = {}) {
    return client_->Call({}, {kBusName, kObjectPath, kInterface, member, std::move(args)});
  }

  // Calls a store member and gives its one text reply.
  std::string Call(const std::string& member, std::vector<bus::Value> args = {}) {
    auto reply = Send(member, std::move(args));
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
    std::vector<std::pair<double, std::string>> progress;
    bool completed = false;
    bool success = false;
    std::string error;
  };

  Outcome WaitForOperation(const std::string& op_id, std::chrono::milliseconds timeout = 60s) {
    Outcome outcome;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!outcome.completed && std::chrono::steady_clock::now() < deadline) {
      auto signal = signals_->PopFor(200ms);
      if (!signal || signal->args.empty() || signal->args[0].GetOr<std::string>("") != op_id) continue;
      if (signal->member == "OperationProgress" && signal->args.size() == 3) {
        outcome.progress.emplace_back(signal->args[1].GetOr<double>(-1), signal->args[2].GetOr<std::string>(""));
      } else if (signal->member == "OperationCompleted" && signal->args.size() == 3) {
        outcome.completed = true;
        outcome.success = signal->args[1].GetOr<bool>(false);
        outcome.error = signal->args[2].GetOr<std::string>("");
      }
    }
    return outcome;
  }

  appimage::testutil::LoopbackServer server_;
  std::unique_ptr<OwnedTempDir> home_;
  std::unique_ptr<PrivateBus> session_;
  std::unique_ptr<DaemonProcess> tamsel_;
  std::shared_ptr<bus::Connection> client_;
  std::shared_ptr<bus::SignalQueue> signals_;
};

TEST_F(AppImageEndToEndTest, FeedSearchInstallListAndRemoveOverTheBus) {
  EXPECT_THAT(Decode<std::vector<storeapi::BackendInfo>>(Call("ListBackends")),
              Contains(storeapi::BackendInfo{"appimage", true, "1", "user", false}));

  // The feed address is set, and "Refresh" loads the catalogue from it.
  auto added = Send("AddRepository", {bus::Value("appimage"), bus::Value("appimagehub"),
                                      bus::Value(server_.URL("/feed.json"))});
  ASSERT_TRUE(added) << added.error().Text();
  Call("Refresh");
  EXPECT_EQ(server_.Count("/feed.json"), 1);
  EXPECT_THAT(Decode<std::vector<storeapi::Repository>>(Call("ListRepositories", {bus::Value("appimage")})),
              ElementsAre(Field(&storeapi::Repository::URL, server_.URL("/feed.json"))));

  const auto found = Decode<std::vector<storeapi::SearchResult>>(Call("Search", {bus::Value("demo editor")}));
  ASSERT_THAT(found, Contains(Field(&storeapi::SearchResult::ID, "Demo")));

  const std::string install_id = Call("Install", {bus::Value("Demo"), bus::Value("appimage")});
  ASSERT_FALSE(install_id.empty());
  const Outcome installed = WaitForOperation(install_id);
  ASSERT_TRUE(installed.completed) << tamsel_->Output();
  ASSERT_TRUE(installed.success) << installed.error;
  ASSERT_FALSE(installed.progress.empty());
  EXPECT_EQ(installed.progress.front().second, "downloading " + server_.URL("/files/Demo-1.0.AppImage"));
  EXPECT_EQ(installed.progress.back(), std::make_pair(1.0, std::string("installed Demo")));

  const auto listed = Decode<std::vector<storeapi::InstalledPackage>>(Call("ListInstalled"));
  const auto demo = std::find_if(listed.begin(), listed.end(), [](const auto& p) { return p.ID == "Demo"; });
  ASSERT_NE(demo, listed.end()) << Call("ListInstalled");
  EXPECT_EQ(demo->Backend, "appimage");
  EXPECT_EQ(demo->Version, "1.0");
  EXPECT_EQ(demo->DesktopIDs, std::vector<std::string>{"Demo.desktop"});
  EXPECT_EQ(demo->Summary, "Does things & more");

  const std::string data = Home() + "/.local/share";
  const std::vector<std::string> files = {data + "/AppImages/Demo.AppImage", data + "/applications/Demo.desktop",
                                          data + "/icons/hicolor/48x48/apps/demo.png",
                                          data + "/icons/hicolor/scalable/apps/demo.svg"};
  for (const std::string& file : files) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_uid, kNobodyUid) << file;
  }

  // The AppImage members reach the backend.
  EXPECT_EQ(Call("ListAppImageVersions", {bus::Value("Demo")}), "null");
  ASSERT_TRUE(Send("SetAppImageUpdateSource", {bus::Value("Demo"), bus::Value(R"({"provider":"github","repo":"o/r"})")}));
  ASSERT_TRUE(Send("ClearAppImageUpdateSource", {bus::Value("Demo")}));
  auto rollback = Send("RollbackAppImage", {bus::Value("Demo"), bus::Value("")});
  ASSERT_FALSE(rollback);
  EXPECT_THAT(rollback.error().Text(), ::testing::HasSubstr("no archived versions for Demo"));

  const std::string uninstall_id = Call("Uninstall", {bus::Value("Demo"), bus::Value("")});
  const Outcome removed = WaitForOperation(uninstall_id);
  ASSERT_TRUE(removed.completed) << tamsel_->Output();
  EXPECT_TRUE(removed.success) << removed.error;
  for (const std::string& file : files) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_EQ(Call("ListInstalled"), "null");
}

}  // namespace
}  // namespace testing_support
