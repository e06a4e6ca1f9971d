// The AppImage path end to end: `tamsel`, run as an ordinary user on a private
// session bus, against a loopback server with a catalogue feed and an
// AppImage-shaped file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/adapter/appimage/loopback_server_test_util.h"
#include "testing/appimage_builder.h"
#include "testing/tamsel_session.h"

namespace testing_support {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;

// Sets up one tamsel session and one loopback server for each test, with the catalogue entry for
// Demo and its file already served. A fatal failure in SetUp itself keeps the test body from
// running.
class AppImageEndToEndTest : public ::testing::Test {
 protected:
  // The order matters: ServeFile builds under the session's home, so the session has to exist
  // first, and Start comes last so that the feed, the file and the settings are in place before
  // the program runs.
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "this test runs as root, like CI";
    auto session = TamselSession::Create();
    ASSERT_TRUE(session) << session.error().Text();
    tamsel_ = std::move(*session);

    ServeFile(SampleAppImage("Demo"), "/files/Demo-1.0.AppImage");
    // The download link has to be absolute, so the server's own URL is joined in between the two
    // raw strings. The words of the later search, "demo editor", appear in the description here,
    // and the name is the ID that the search result and the install use.
    server_.Set("/feed.json", appimage::testutil::Answer{.body = R"({"items":[{"name":"Demo",
        "description":"<p>A demo editor.</p>","links":[{"type":"Download","url":")" +
                                                                 server_.URL("/files/Demo-1.0.AppImage") +
                                                                 R"("}]}]})"});
    // No poller: nothing but the calls below does any work.
    ASSERT_TRUE(tamsel_->WriteSettings("[poller]\ninterval = \"0s\"\n"));
    auto started = tamsel_->Start();
    ASSERT_TRUE(started) << started.error().Text();
  }

  std::string Home() const { return tamsel_->Home(); }

  // Builds `spec` and serves it at `target`.
  void ServeFile(const AppImageSpec& spec, const std::string& target) {
    // The build path is the same for each call. The server is given the bytes and not the path, so
    // the build file plays no part once it has been read.
    const std::string built = Home() + "/build/served.AppImage";
    fs::create_directories(Home() + "/build");
    ASSERT_TRUE(BuildAppImage(spec, built));
    std::ifstream in(built, std::ios::binary);
    server_.Set(target, appimage::testutil::Answer{.body = std::string(std::istreambuf_iterator<char>(in), {})});
  }

  // Declared before tamsel_, so it is destroyed after it: the session ends while the server still
  // exists.
  appimage::testutil::LoopbackServer server_;
  std::unique_ptr<TamselSession> tamsel_;
};

TEST_F(AppImageEndToEndTest, FeedSearchInstallListAndRemoveOverTheBus) {
  // Contains leaves room for other backends in the list, so only the AppImage entry has to match
  // exactly.
  EXPECT_THAT(Decode<std::vector<storeapi::BackendInfo>>(tamsel_->Call("ListBackends")),
              Contains(storeapi::BackendInfo{"appimage", true, "1", "user", false}));

  // The feed address is set, and "Refresh" loads the catalogue from it.
  auto added = tamsel_->Send("AddRepository", {bus::Value("appimage"), bus::Value("appimagehub"),
                                      bus::Value(server_.URL("/feed.json"))});
  ASSERT_TRUE(added) << added.error().Text();
  tamsel_->Call("Refresh");
  // Exactly one request so far means that adding the address did not fetch the feed by itself; the
  // one fetch belongs to Refresh.
  EXPECT_EQ(server_.Count("/feed.json"), 1);
  // ElementsAre allows a single entry, so the address given above must be the only feed listed for
  // this backend.
  EXPECT_THAT(Decode<std::vector<storeapi::Repository>>(tamsel_->Call("ListRepositories", {bus::Value("appimage")})),
              ElementsAre(Field(&storeapi::Repository::URL, server_.URL("/feed.json"))));

  const auto found = Decode<std::vector<storeapi::SearchResult>>(tamsel_->Call("Search", {bus::Value("demo editor")}));
  ASSERT_THAT(found, Contains(Field(&storeapi::SearchResult::ID, "Demo")));

  // Install answers with an operation id, and the outcome arrives later as signals that
  // WaitForCompletion gathers for that id.
  const std::string install_id = tamsel_->Call("Install", {bus::Value("Demo"), bus::Value("appimage")});
  ASSERT_FALSE(install_id.empty());
  const OperationSignals installed = tamsel_->WaitForCompletion(install_id);
  // An operation that did not complete has no outcome to report, so the program's output is
  // printed instead; one that completed without success is explained by its own error text.
  ASSERT_TRUE(installed.completed) << tamsel_->Output();
  ASSERT_TRUE(installed.success) << installed.error;
  // Must be fatal, because front() and back() below are undefined on an empty list.
  ASSERT_FALSE(installed.progress.empty());
  EXPECT_EQ(installed.progress.front().second, "downloading " + server_.URL("/files/Demo-1.0.AppImage"));
  EXPECT_EQ(installed.progress.back(), std::make_pair(1.0, std::string("installed Demo")));

  const auto listed = Decode<std::vector<storeapi::InstalledPackage>>(tamsel_->Call("ListInstalled"));
  const auto demo = std::find_if(listed.begin(), listed.end(), [](const auto& p) { return p.ID == "Demo"; });
  ASSERT_NE(demo, listed.end()) << tamsel_->Call("ListInstalled");
  EXPECT_EQ(demo->Backend, "appimage");
  // The feed item has no version or summary field, and its description reads differently from the
  // summary expected here, so these values have to come from somewhere other than the feed's text.
  EXPECT_EQ(demo->Version, "1.0");
  EXPECT_EQ(demo->DesktopIDs, std::vector<std::string>{"Demo.desktop"});
  EXPECT_EQ(demo->Summary, "Does things & more");

  const std::string data = Home() + "/.local/share";
  // The same four paths are used twice: they must exist after the install and be gone after the
  // removal.
  const std::vector<std::string> files = {data + "/AppImages/Demo.AppImage", data + "/applications/Demo.desktop",
                                          data + "/icons/hicolor/48x48/apps/demo.png",
                                          data + "/icons/hicolor/scalable/apps/demo.svg"};
  for (const std::string& file : files) {
    // The test itself runs as root, so the owner shows that the files were put there for the
    // ordinary user and not with the test's own identity.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_uid, kNobodyUid) << file;
  }

  // The AppImage members reach the backend.
  EXPECT_EQ(tamsel_->Call("ListAppImageVersions", {bus::Value("Demo")}), "null");
  ASSERT_TRUE(tamsel_->Send("SetAppImageUpdateSource",
                            {bus::Value("Demo"), bus::Value(R"({"provider":"github","repo":"o/r"})")}));
  // Clearing the source again leaves Demo without one, which the update by address further down
  // depends on.
  ASSERT_TRUE(tamsel_->Send("ClearAppImageUpdateSource", {bus::Value("Demo")}));
  auto rollback = tamsel_->Send("RollbackAppImage", {bus::Value("Demo"), bus::Value("")});
  // Demo has been installed only once at this point, so there is no earlier version to go back to
  // and the call has to fail with a clear reason.
  ASSERT_FALSE(rollback);
  EXPECT_THAT(rollback.error().Text(), ::testing::HasSubstr("no archived versions for Demo"));

  // A newer file at the address it came from is taken by updating everything,
  // though no update source is there to tell of it.
  AppImageSpec newer = SampleAppImage("Demo");
  // A reference into the spec, so the edit below changes what ServeFile builds.
  std::string& entry = newer.files["Demo.desktop"];
  // 22 is the length of "X-AppImage-Version=1.0". If that text were absent, find would return npos
  // and replace would throw, so the test could not go on with an unchanged file.
  entry.replace(entry.find("X-AppImage-Version=1.0"), 22, "X-AppImage-Version=2.0");
  ServeFile(newer, "/files/Demo-1.0.AppImage");
  const std::string update_id = tamsel_->Call("ApplyAllUpdates");
  ASSERT_FALSE(update_id.empty());
  const OperationSignals updated = tamsel_->WaitForCompletion(update_id);
  ASSERT_TRUE(updated.completed) << tamsel_->Output();
  EXPECT_TRUE(updated.success) << updated.error;
  // The file is still served under a name containing 1.0, so 2.0 can only have come from the
  // edited desktop entry.
  EXPECT_THAT(Decode<std::vector<storeapi::InstalledPackage>>(tamsel_->Call("ListInstalled")),
              Contains(AllOf(Field(&storeapi::InstalledPackage::ID, "Demo"),
                             Field(&storeapi::InstalledPackage::Version, "2.0"))));

  const std::string uninstall_id = tamsel_->Call("Uninstall", {bus::Value("Demo"), bus::Value("")});
  const OperationSignals removed = tamsel_->WaitForCompletion(uninstall_id);
  ASSERT_TRUE(removed.completed) << tamsel_->Output();
  EXPECT_TRUE(removed.success) << removed.error;
  for (const std::string& file : files) EXPECT_FALSE(fs::exists(file)) << file;
  // "null" is how an empty list is encoded, so no package from any backend is left.
  EXPECT_EQ(tamsel_->Call("ListInstalled"), "null");
}

}  // namespace
}  // namespace testing_support
