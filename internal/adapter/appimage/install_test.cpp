// The install pipeline against a loopback server: every kind of reference,
// the conflict modes, the download client's rules and what a failure leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <absl/time/clock.h>

#include <functional>
#include <map>
#include <thread>
#include <tuple>

#include "internal/adapter/appimage/adapter_fixture_test_util.h"
#include "internal/adapter/appimage/download.h"
#include "internal/adapter/appimage/loopback_server_test_util.h"
#include "internal/core/port/errors.h"
#include "testing/patience.h"
#include "testing/private_bus.h"

namespace appimage {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Answer;
using testutil::ReadWhole;

// Computed by the sha256sum tool, so the adapter's digests are compared with an independent
// result. The digest is the first 64 characters of the output; the result is empty if the tool
// could not be run.
std::string Sha256Of(const std::string& path) {
  auto ran = testing_support::RunCommand({"sha256sum", path});
  return ran ? ran->output.substr(0, 64) : "";
}

class InstallTest : public testutil::AdapterFixture {
 protected:
  // Proxy settings of the machine running the tests could divert requests meant for the loopback
  // server.
  static void SetUpTestSuite() { testutil::ClearProxyVariables(); }

  void SetUp() override {
    AdapterFixture::SetUp();
    // Builds the adapter anew in the "error" conflict mode, the default for this suite. Tests that
    // need another mode or other options call Make again, on the same database and directories.
    Make({"", 2, "error"});
  }

  // Sends GitHub lookups to the loopback server, and sets a stall limit long enough that a slow
  // machine does not fail a transfer by itself.
  Options TestOptions() {
    Options options;
    options.providers.github_api = server_.Base();
    options.download_stall_limit = testing_support::kPatience;
    return options;
  }

  // The sample app, version 1.0 unless told otherwise, served at /files/<file>.
  std::string Serve(const std::string& file, const std::string& version = "1.0", bool chunked = false) {
    testing_support::AppImageSpec spec = testing_support::SampleAppImage("Demo");
    std::string& entry = spec.files["Demo.desktop"];
    // "X-AppImage-Version=1.0" is 22 characters long, so exactly that text is exchanged. If the
    // sample lost the line, find would return npos and replace would throw.
    entry.replace(entry.find("X-AppImage-Version=1.0"), 22, "X-AppImage-Version=" + version);
    const std::string built = Build(spec, file);
    server_.Set("/files/" + file, Answer{.body = ReadWhole(built), .chunked = chunked});
    // The path of the built file is returned too, so a test can install the same content locally
    // or compare it with what was installed.
    return built;
  }

  void AddCatalogue(const std::string& id, const std::string& name, const std::string& download,
                    const std::string& repo = "", const std::string& homepage = "") {
    // An ASSERT in a helper ends the helper, not the test. The zsync address is left empty in
    // these rows.
    ASSERT_TRUE(db_->Exec("INSERT INTO appimage_catalog (id, name, description, categories, download_url, zsync_url, "
                          "homepage, icon_url, github_repo, refreshed_at) VALUES (?, ?, '', 'null', ?, '', ?, '', ?, "
                          "'2024-05-01 10:00:00 +0000 UTC')",
                          {id, name, download, homepage, repo}));
  }

  std::vector<std::pair<double, std::string>> Progress(const std::string& op = "op") {
    std::vector<std::pair<double, std::string>> out;
    // Signals of all operations arrive at one emitter; the operation id separates those of the
    // step under test.
    for (const auto& s : emitter_.Signals()) {
      if (s.id == op) out.emplace_back(s.fraction, s.text);
    }
    return out;
  }

  testutil::LoopbackServer server_;
};

TEST_F(InstallTest, FromAnAddressWithDownloadProgress) {
  const std::string built = Serve("Demo-1.0.AppImage");
  const std::string url = server_.URL("/files/Demo-1.0.AppImage");
  ASSERT_TRUE(adapter_->Install({}, "op", url));
  auto row = lookupInstalledFull(*db_, "Demo");
  ASSERT_TRUE(row) << row.error().Text();
  EXPECT_EQ(row->sourceURL, url);
  EXPECT_EQ(ReadWhole(row->appimagePath), ReadWhole(built));
  // The single entry shows that the staging file is gone as well.
  EXPECT_THAT(AppsDirEntries(), ElementsAre("Demo.AppImage"));

  const auto progress = Progress();
  ASSERT_GE(progress.size(), 5u);
  EXPECT_EQ(progress.front(), std::make_pair(0.0, "downloading " + url));
  double last = 0;
  std::size_t downloads = 0;
  for (const auto& [fraction, text] : progress) {
    // Other steps report under texts of their own; "downloading Demo" marks the reports made while
    // bytes arrive.
    if (text != "downloading Demo") continue;
    ++downloads;
    // Strictly greater, so a fraction that repeats or falls back fails the test.
    EXPECT_GT(fraction, last);
    last = fraction;
  }
  EXPECT_GE(downloads, 1u);
  // One report for each whole percent from 0 to 100 at most, however many pieces the body arrives
  // in.
  EXPECT_LE(downloads, 101u);
  // A finished download is 1.0 of its share, and that share is 0.85 of the whole operation.
  EXPECT_DOUBLE_EQ(last, 0.85);
  EXPECT_EQ(progress.back(), std::make_pair(1.0, std::string("installed Demo")));
}

TEST_F(InstallTest, AnswerWithoutLengthReportsNoFractions) {
  // A chunked answer carries no content length, so there is no total to take a fraction of. The
  // install must still succeed.
  Serve("Demo-1.0.AppImage", "1.0", /*chunked=*/true);
  ASSERT_TRUE(adapter_->Install({}, "op", server_.URL("/files/Demo-1.0.AppImage")));
  for (const auto& [fraction, text] : Progress()) EXPECT_NE(text, "downloading Demo");
}

TEST_F(InstallTest, ProgressReaderReportsEachWholePercentOnce) {
  std::vector<double> reports;
  progressReader reader(1000, [&](double f) { reports.push_back(f); });
  // Ten reads of 100 out of 1000 bytes each pass a new whole percent (10, 20 and so on), so none
  // is held back.
  for (int i = 0; i < 10; ++i) reader.Read(100);
  ASSERT_EQ(reports.size(), 10u);
  EXPECT_DOUBLE_EQ(reports.front(), 0.1);
  EXPECT_DOUBLE_EQ(reports.back(), 1.0);
  progressReader fine(1000, [&](double f) { reports.push_back(f); });
  reports.clear();
  // Each byte is a tenth of a percent. The first reports 0 %, and after that one read in ten
  // reaches a new percent, which makes 101 reports for 1000 reads.
  for (int i = 0; i < 1000; ++i) fine.Read(1);
  EXPECT_EQ(reports.size(), 101u) << "0 % with the first byte, then each whole percent once";
  // -1 stands for a length that is not known; nothing can be reported then.
  progressReader unknown(-1, [&](double f) { reports.push_back(f); });
  reports.clear();
  unknown.Read(10);
  EXPECT_TRUE(reports.empty());
}

TEST_F(InstallTest, InstalledAppsAreListedWithTheirEmbeddedData) {
  Serve("Demo-1.0.AppImage");
  // The result wraps an optional list. With nothing installed it must hold an empty list, which
  // differs from holding none.
  EXPECT_EQ(adapter_->ListInstalled({}).value(), std::vector<storeapi::InstalledPackage>{});
  ASSERT_TRUE(adapter_->Install({}, "op", server_.URL("/files/Demo-1.0.AppImage")));
  auto listed = adapter_->ListInstalled({});
  ASSERT_TRUE(listed && *listed);
  ASSERT_EQ((*listed)->size(), 1u);
  const storeapi::InstalledPackage& demo = (**listed)[0];
  EXPECT_EQ(demo.ID, "Demo");
  // The id comes from the file name, the display name from the data embedded in the app, so the
  // two may differ.
  EXPECT_EQ(demo.Name, "Demo App");
  EXPECT_EQ(demo.Version, "1.0");
  EXPECT_EQ(demo.Scope, "user");
  EXPECT_EQ(demo.DesktopIDs, std::vector<std::string>{"Demo.desktop"});
  EXPECT_EQ(demo.Summary, "Does things & more");
  EXPECT_EQ(demo.Description, "Does things & more\n\nA longer description.");
  ASSERT_TRUE(demo.AppStream);
  EXPECT_EQ(demo.AppStream->Developer, "Example Developers");
  EXPECT_LT(absl::Now() - demo.InstalledAt, absl::Minutes(1));

  // An app without a desktop entry has no desktop-entry ids.
  testing_support::AppImageSpec bare;
  // A program alone, without desktop entry, icon or metainfo; such an app must still install and
  // be listed.
  bare.files["usr/bin/bare"] = "bin";
  ASSERT_TRUE(adapter_->Install({}, "op", Build(bare, "Bare-1.AppImage")));
  listed = adapter_->ListInstalled({});
  ASSERT_TRUE(listed && *listed);
  ASSERT_EQ((*listed)->size(), 2u);
  // Bare was installed last but is listed first, so the list is not in the order of installation.
  EXPECT_EQ((**listed)[0].ID, "Bare");
  EXPECT_TRUE((**listed)[0].DesktopIDs.empty());
  EXPECT_EQ((**listed)[1].DesktopIDs, std::vector<std::string>{"Demo.desktop"});

  // Not in the catalogue: the details are those of the installed app.
  auto details = adapter_->GetDetails({}, "Demo");
  ASSERT_TRUE(details && *details);
  EXPECT_EQ((*details)->Version, "1.0");
  EXPECT_EQ((*details)->Summary, "Does things & more");
  // The details leave the desktop ids empty, although ListInstalled gives them for the same app.
  EXPECT_TRUE((*details)->DesktopIDs.empty());
  EXPECT_TRUE(adapter_->GetDetails({}, "Nope").error().Is(port::ErrPackageNotFound));
}

TEST_F(InstallTest, StagingFilesAreNewAndPrivate) {
  const std::string staging = TestPaths().appsDir + "/X.AppImage.tmp";
  // The leftover is longer than the new content (15 against 11 characters), so writing over it
  // without clearing it would leave a tail behind. Its usual permissions must not survive either.
  testutil::WriteWhole(staging, "left by a crash");
  const std::string source = root_ + "/source";
  testutil::WriteWhole(source, "new content");
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto copied = copyTo(fd, source, staging);
  ::close(fd);
  ASSERT_TRUE(copied) << copied.error().Text();
  EXPECT_EQ(ReadWhole(staging), "new content");
  // The digest copyTo returns is what a caller would compare with an announced one, so it has to
  // match the source's content.
  EXPECT_EQ(copied->sha256, Sha256Of(source));
  // Read and write for the owner and nothing for anyone else, until the integration takes the file
  // over.
  EXPECT_EQ(fs::status(staging).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(InstallTest, FromLocalFilesByPathAndByBareName) {
  const std::string built = Serve("Tool-2.1.AppImage");
  ASSERT_TRUE(adapter_->Install({}, "op", built));
  auto row = lookupInstalledFull(*db_, "Tool");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->sourceURL, "file://" + built);
  EXPECT_THAT(Progress(), ::testing::Contains(std::make_pair(
                              0.0, "copied " + built + " → " + TestPaths().appsDir + "/Tool.AppImage")));
  ASSERT_TRUE(adapter_->Uninstall({}, "op", "Tool"));

  // Relative to the daemon's working directory: "./x" and a bare existing name.
  ASSERT_EQ(::chdir((root_ + "/src").c_str()), 0);
  for (const std::string reference : {"./Tool-2.1.AppImage", "Tool-2.1.AppImage"}) {
    ASSERT_TRUE(adapter_->Install({}, "op", reference)) << reference;
    // Both spellings are recorded as the same absolute path, so the record does not depend on the
    // working directory.
    EXPECT_EQ(lookupInstalledFull(*db_, "Tool")->sourceURL, "file://" + built);
    ASSERT_TRUE(adapter_->Uninstall({}, "op", "Tool"));
  }
  // A bare name that exists as a file counts as a local path before the catalogue is consulted,
  // and nothing here touches the network.
  EXPECT_TRUE(server_.Requests().empty());
}

TEST_F(InstallTest, OnlyRegularLocalFilesAreInstalled) {
  const std::string dir = root_ + "/src/Dir-1.AppImage";
  fs::create_directories(dir);
  const std::string fifo = root_ + "/src/Fifo-1.AppImage";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO without a writer would block a plain open; /dev/zero never ends.
  for (const std::string& path : {dir, fifo, std::string("/dev/zero")}) {
    auto failed = adapter_->Install({}, "op", path);
    ASSERT_FALSE(failed) << path;
    // The directory and the FIFO have valid app names, so the refusal is due to the file's type.
    // That check also comes before the one on the name.
    EXPECT_EQ(failed.error().Text(), "open " + path + ": not a regular file");
    EXPECT_TRUE(AppsDirEntries().empty()) << path;
  }
  // The uninstall reports "not found" rather than "busy", so the failed install has given the name
  // back.
  EXPECT_TRUE(adapter_->Uninstall({}, "op", "Fifo").error().Is(port::ErrPackageNotFound)) << "not left busy";
}

TEST_F(InstallTest, ALocalFileAtTheAppsOwnPathKeepsItsContent) {
  // The second install meets an installed Demo, which the "error" mode would refuse before the
  // case under test is reached.
  Make({"", 2, "keep-both"});
  const std::string built = Serve("Demo-1.0.AppImage");
  ASSERT_TRUE(adapter_->Install({}, "op", built));
  const std::string installed = lookupInstalledFull(*db_, "Demo")->appimagePath;
  // Source and destination are the same file. It survives because the copy is made under the
  // staging name first; writing straight to the final path would empty the file while it is being
  // read.
  ASSERT_TRUE(adapter_->Install({}, "op", installed));
  auto row = lookupInstalledFull(*db_, "Demo");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->sourceURL, "file://" + installed);
  EXPECT_EQ(ReadWhole(installed), ReadWhole(built));
  EXPECT_THAT(AppsDirEntries(), ElementsAre("Demo.AppImage"));
}

TEST_F(InstallTest, RefusesNamesUnfitForFiles) {
  const std::string built = Serve("Demo-1.0.AppImage");
  // A line break in an app's name could start a line of its own in the desktop entry, here one
  // beginning with "Exec=".
  const std::string odd = root_ + "/src/bad\nExec=x.AppImage";
  fs::copy_file(built, odd);
  auto refused = adapter_->Install({}, "op", odd);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("invalid AppImage name"));
  // The entry is found by its name, but it would be installed under its id, and an id with a slash
  // would lead to another directory.
  AddCatalogue("a/b", "Slashed", server_.URL("/files/Demo-1.0.AppImage"));
  refused = adapter_->Install({}, "op", "Slashed");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("invalid AppImage name \"a/b\""));
  // "=" in a name would make the launch line's env take the AppImage for a variable.
  const std::string equals = root_ + "/src/a=b.AppImage";
  fs::copy_file(built, equals);
  refused = adapter_->Install({}, "op", equals);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("invalid AppImage name \"a=b\""));
  // The version is cut from the derived name, so "x=y-1.0" is refused as "x=y".
  refused = adapter_->Install({}, "op", server_.URL("/files/x=y-1.0.AppImage"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("invalid AppImage name \"x=y\""));
  EXPECT_TRUE(server_.Requests().empty()) << "refused before anything is downloaded";
  EXPECT_TRUE(AppsDirEntries().empty());
}

TEST_F(InstallTest, AnAppsDirectoryWithEqualsSignIsRefused) {
  ScopePaths paths = TestPaths();
  paths.appsDir = root_ + "/apps=x";
  // The paths are replaced for this test alone. A local file and an address go through different
  // staging functions, and both have to make the check.
  Make({"", 2, "error"}, storeapi::kScopeUser, Options{.paths = paths});
  const std::string built = Serve("Demo-1.0.AppImage");
  for (const std::string& reference : {built, server_.URL("/files/Demo-1.0.AppImage")}) {
    auto refused = adapter_->Install({}, "op", reference);
    ASSERT_FALSE(refused) << reference;
    EXPECT_EQ(refused.error().Text(),
              "apps directory \"" + paths.appsDir + "\" holds \"=\", which a desktop entry cannot launch from");
  }
  EXPECT_TRUE(server_.Requests().empty());
  EXPECT_TRUE(fs::is_empty(paths.appsDir));
  // The refusal comes before integration, so no desktop entry appears for an app that could not be
  // started.
  EXPECT_FALSE(fs::exists(paths.desktopDir + "/Demo.desktop"));
}

TEST_F(InstallTest, FromTheCatalogue) {
  Serve("Demo-1.0.AppImage");
  AddCatalogue("Demo", "Demo Editor", server_.URL("/files/Demo-1.0.AppImage"));
  // Ids and names are matched without regard to case; "DEMO" finds the id "Demo".
  ASSERT_TRUE(adapter_->Install({}, "op", "DEMO"));
  EXPECT_TRUE(lookupInstalledFull(*db_, "Demo")) << "installed under the entry's id";
  // The conflict check uses the name the entry installs under, not the reference.
  auto taken = adapter_->Install({}, "op", "demo editor");
  ASSERT_FALSE(taken);
  // "demo editor" matches the entry's name, while the installed app is called "Demo". Comparing
  // the reference itself with the installed names would miss the conflict.
  EXPECT_TRUE(taken.error().Is(port::ErrPackageAlreadyInstalled));
  ASSERT_TRUE(adapter_->Uninstall({}, "op", "Demo"));
  ASSERT_TRUE(adapter_->Install({}, "op", "demo editor"));
  EXPECT_TRUE(lookupInstalledFull(*db_, "Demo"));

  auto missing = adapter_->Install({}, "op", "nothing-like-it");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(port::ErrPackageNotFound));
  EXPECT_EQ(missing.error().Text(),
            "package not found: catalog has no entry for \"nothing-like-it\" (refresh or pass URL)");

  // Neither entry has a download address or a repository, so GitHub is not asked and the lookup
  // ends with an error. The two differ in the homepage, which the message mentions when there is
  // one.
  AddCatalogue("Web", "Web", "", "", "https://example.org/web");
  AddCatalogue("Bare", "Bare", "");
  auto no_url = adapter_->Install({}, "op", "Web");
  ASSERT_FALSE(no_url);
  EXPECT_EQ(no_url.error().Text(),
            "catalog entry \"Web\" has no direct AppImage URL (homepage: https://example.org/web) - try another "
            "backend or pass URL explicitly");
  EXPECT_EQ(adapter_->Install({}, "op", "Bare").error().Text(),
            "catalog entry \"Bare\" has no direct AppImage URL - try another backend or pass URL explicitly");
}

TEST_F(InstallTest, CatalogueEntryResolvedThroughGithubWithItsDigest) {
  Make({"", 2, "error"}, storeapi::kScopeUser, TestOptions());
  const std::string built = Serve("Demo-2.0-x86_64.AppImage", "2.0");
  const std::string asset = server_.URL("/files/Demo-2.0-x86_64.AppImage");
  // Builds a minimal answer of GitHub's latest-release call: one asset with its true size and
  // address, and a digest the caller chooses.
  auto release = [&](const std::string& digest) {
    return Answer{.body = R"({"tag_name":"v2.0","assets":[{"name":"Demo-2.0-x86_64.AppImage","size":)" +
                          std::to_string(fs::file_size(built)) + R"(,"browser_download_url":")" + asset +
                          R"(","digest":"sha256:)" + digest + R"("}]})"};
  };
  AddCatalogue("Demo", "Demo", "", "owner/demo");

  // A well-formed digest that does not belong to the file: the download itself succeeds and the
  // comparison has to stop the install.
  server_.Set("/repos/owner/demo/releases/latest", release(std::string(64, '0')));
  auto mismatch = adapter_->Install({}, "op", "Demo");
  ASSERT_FALSE(mismatch);
  EXPECT_THAT(mismatch.error().Text(), HasSubstr("sha256 mismatch for " + asset));
  EXPECT_TRUE(AppsDirEntries().empty()) << "no staging file is left";
  // The temporary directory is where an unpacked tree would be; it stays empty because the digest
  // is compared before the file is opened as an AppImage.
  EXPECT_TRUE(fs::is_empty(root_ + "/tmp")) << "nothing was unpacked";
  EXPECT_FALSE(lookupInstalledFull(*db_, "Demo"));

  // The failed attempt had already stored the resolved address. Clearing it makes the entry go
  // through GitHub again, this time with the right digest.
  ASSERT_TRUE(db_->Exec("UPDATE appimage_catalog SET download_url = '' WHERE id = 'Demo'"));
  server_.Set("/repos/owner/demo/releases/latest", release(Sha256Of(built)));
  ASSERT_TRUE(adapter_->Install({}, "op-2", "Demo"));
  // A new operation id keeps the reports of the failed attempt out of this one.
  EXPECT_THAT(Progress("op-2").front().second, "resolving owner/demo latest release");
  auto row = lookupInstalledFull(*db_, "Demo");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->sourceURL, asset);
  // The address found is kept in the catalogue.
  EXPECT_EQ(db_->QueryRow("SELECT download_url FROM appimage_catalog WHERE id = 'Demo'").value()->Text(0), asset);
}

TEST_F(InstallTest, ConflictModes) {
  Serve("Demo-1.0.AppImage");
  Serve("Demo-1.5.AppImage", "1.5");
  ASSERT_TRUE(adapter_->Install({}, "op", server_.URL("/files/Demo-1.0.AppImage")));

  // Both file names give the app name "Demo", so the conflict is seen from the address alone.
  auto refused = adapter_->Install({}, "op", server_.URL("/files/Demo-1.5.AppImage"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(port::ErrPackageAlreadyInstalled));
  EXPECT_EQ(refused.error().Text(),
            "package already installed: Demo (version 1.0) - re-run with --replace or --keep-both, or run `store "
            "reinstall Demo`");
  EXPECT_EQ(server_.Count("/files/Demo-1.5.AppImage"), 0) << "nothing is downloaded";

  Make({"", 2, "keep-both"});
  ASSERT_TRUE(adapter_->Install({}, "op", server_.URL("/files/Demo-1.5.AppImage")));
  // Despite the mode's name the app exists once: both files install as "Demo", and the newer one
  // takes the name without an archive being made.
  EXPECT_EQ(lookupInstalledFull(*db_, "Demo")->version, "1.5");
  EXPECT_FALSE(adapter_->ListVersions({}, "Demo").value()) << "keep-both archives nothing";

  Make({"", 2, "replace"});
  ASSERT_TRUE(adapter_->Install({}, "op", server_.URL("/files/Demo-1.0.AppImage")));
  // "replace" does not compare versions; going from 1.5 back to 1.0 is allowed and archives 1.5.
  EXPECT_EQ(lookupInstalledFull(*db_, "Demo")->version, "1.0");
  auto versions = adapter_->ListVersions({}, "Demo");
  ASSERT_TRUE(versions && *versions);
  EXPECT_EQ((**versions)[0].Version, "1.5");
}

TEST_F(InstallTest, FailedDownloadsLeaveTheInstalledAppAsItWas) {
  Serve("Demo-1.0.AppImage");
  ASSERT_TRUE(adapter_->Install({}, "op", server_.URL("/files/Demo-1.0.AppImage")));
  // In "error" mode the installs below would be refused before they download anything.
  Make({"", 2, "replace"});
  const auto before = lookupInstalledFull(*db_, "Demo").value();
  const std::string content = ReadWhole(before.appimagePath);
  const std::string desktop = ReadWhole(before.desktopFile);
  // A status other than 200 writes nothing; a file that does not unpack
  // fails before anything installed is touched.
  for (int status : {404, 206, 304, 200}) {
    // A partial answer (206) and "not modified" (304) count as failures like the 404. With 200 the
    // body is stored and fails only when it is unpacked, hence the different error.
    const std::string target = "/files/Demo-" + std::to_string(status) + ".AppImage";
    server_.Set(target, Answer{.status = status, .body = "not an AppImage"});
    auto failed = adapter_->Install({}, "op", server_.URL(target));
    ASSERT_FALSE(failed) << status;
    EXPECT_THAT(failed.error().Text(), HasSubstr(status == 200 ? "appimage-extract: "
                                                               : "get " + server_.URL(target) + ": status " +
                                                                     std::to_string(status)));
    EXPECT_THAT(AppsDirEntries(), ElementsAre("Demo.AppImage")) << "no staging file, no archive";
    const auto after = lookupInstalledFull(*db_, "Demo").value();
    // An unchanged install time shows that the row was not removed and written again.
    EXPECT_EQ(after.installedAt, before.installedAt);
    EXPECT_EQ(ReadWhole(after.appimagePath), content);
    EXPECT_EQ(ReadWhole(after.desktopFile), desktop);
  }
}

TEST_F(InstallTest, DownloadsGoDirectAndStalledTransfersFail) {
  Make({"", 2, "error"}, storeapi::kScopeUser, TestOptions());
  Serve("Demo-1.0.AppImage");
  {
    // Nothing is expected to listen at this address, so a client that followed the proxy variables
    // could not complete the install.
    testing_support::ScopedEnv dead("http_proxy", "http://127.0.0.1:9");
    testing_support::ScopedEnv dead_all("all_proxy", "http://127.0.0.1:9");
    ASSERT_TRUE(adapter_->Install({}, "op", server_.URL("/files/Demo-1.0.AppImage")));
  }
  // A transfer that stalls for good fails at a short stall limit.
  Options short_stall = TestOptions();
  short_stall.download_stall_limit = std::chrono::seconds(1);
  Make({"", 2, "error"}, storeapi::kScopeUser, short_stall);
  // The server sends 100 of the 100000 announced bytes and then falls silent with the connection
  // still open, so the stall limit has to end the transfer.
  server_.Set("/files/Slow-1.AppImage", Answer{.body = std::string(100000, 'x'), .stall_after = 100});
  const auto started = std::chrono::steady_clock::now();
  auto stalled = adapter_->Install({}, "op", server_.URL("/files/Slow-1.AppImage"));
  ASSERT_FALSE(stalled);
  EXPECT_THAT(stalled.error().Text(), HasSubstr("get " + server_.URL("/files/Slow-1.AppImage") + ": "));
  // Failing sooner than the usual patience shows that the configured second was used.
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing_support::kPatience);
  EXPECT_THAT(AppsDirEntries(), ElementsAre("Demo.AppImage"));
}

TEST_F(InstallTest, ASecondOperationOnABusyAppIsRefused) {
  Make({"", 2, "error"}, storeapi::kScopeUser, TestOptions());
  // The first install's download stalls until it is cancelled.
  server_.Set("/files/Slow-1.AppImage", Answer{.body = std::string(100000, 'x'), .stall_after = 100});
  std::stop_source stop;
  // Runs in a thread because the install blocks in the stalled download until its stop token is
  // triggered.
  std::thread first([&] { (void)adapter_->Install(stop.get_token(), "op-1", server_.URL("/files/Slow-1.AppImage")); });
  while (server_.Count("/files/Slow-1.AppImage") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Install takes the name before it downloads, so once the server has seen the request the name
  // is busy. The calls in the list then run one after the other while the first install still
  // waits.
  for (auto busy : {adapter_->Install({}, "op-2", server_.URL("/files/Slow-1.AppImage")),
                    adapter_->Uninstall({}, "op-2", "Slow"), adapter_->Reinstall({}, "op-2", "Slow"),
                    adapter_->ApplyUpdate({}, "op-2", "Slow"), adapter_->Rollback({}, "Slow", "")}) {
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().Text(), "an operation on Slow is already running");
  }
  // The stop request ends the download. The join matters, because the claim on the name is
  // released when Install returns.
  stop.request_stop();
  first.join();
  EXPECT_TRUE(adapter_->Uninstall({}, "op-3", "Slow").error().Is(port::ErrPackageNotFound)) << "free again";
}

TEST_F(InstallTest, CredentialsInAddressesStayOutOfProgressAndErrors) {
  const std::string url = "http://user:s3cret@" + server_.Base().substr(7) + "/files/Gone-1.AppImage";
  auto failed = adapter_->Install({}, "op", url);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(failed.error().Text(), HasSubstr("status 404"));
  for (const auto& [fraction, text] : Progress()) EXPECT_THAT(text, Not(HasSubstr("s3cret")));
}

TEST_F(InstallTest, AddressesThatDoNotParseAreRefusedAsRequests) {
  // The blank in the host makes the address invalid. The "request: " prefix tells this refusal
  // from a transfer that failed, which starts with "get ".
  auto refused = adapter_->Install({}, "op", "http://exa mple.org/Demo-1.0.AppImage");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), ::testing::StartsWith("request: "));
  EXPECT_TRUE(AppsDirEntries().empty());
}

TEST_F(InstallTest, HttpsNeverRedirectsToHttp) {
  auto cert = testutil::TestCertificate::Make(root_);
  ASSERT_TRUE(cert);
  testutil::LoopbackServer tls(cert.get());
  Options options;
  // The server's certificate is made for the test; naming it as the CA file lets the client accept
  // it. Without that every request would fail and the refused redirect would prove nothing.
  options.ca_file = cert->cert;
  Make({"", 2, "error"}, storeapi::kScopeUser, options);
  const std::string built = Serve("Demo-1.0.AppImage");
  tls.Set("/files/Demo-1.0.AppImage", Answer{.body = ReadWhole(built)});
  tls.Set("/down/Demo-1.0.AppImage", Answer{.status = 302, .location = server_.URL("/files/Demo-1.0.AppImage")});
  tls.Set("/up/Demo-1.0.AppImage", Answer{.status = 302, .location = tls.URL("/files/Demo-1.0.AppImage")});

  auto refused = adapter_->Install({}, "op", tls.URL("/down/Demo-1.0.AppImage"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Text(), HasSubstr("get " + tls.URL("/down/Demo-1.0.AppImage") + ": "));
  // The plain server was not asked at all, so the redirect was refused rather than followed and
  // its answer dropped.
  EXPECT_EQ(server_.Count("/files/Demo-1.0.AppImage"), 0);
  EXPECT_TRUE(AppsDirEntries().empty());

  // The control case: the same client does follow a redirect, so the refusal above is due to the
  // change to http.
  ASSERT_TRUE(adapter_->Install({}, "op", tls.URL("/up/Demo-1.0.AppImage"))) << "https to https is followed";
}

TEST_F(InstallTest, ReinstallFetchesBeforeItRemoves) {
  Serve("Demo-1.0.AppImage");
  ASSERT_TRUE(adapter_->Install({}, "op", server_.URL("/files/Demo-1.0.AppImage")));
  ASSERT_TRUE(adapter_->Reinstall({}, "op", "Demo"));
  // One request from the install and one from the reinstall: the file is fetched again rather than
  // reused.
  EXPECT_EQ(server_.Count("/files/Demo-1.0.AppImage"), 2);

  // From here on the recorded address fails, so this reinstall ends in its download step.
  server_.Set("/files/Demo-1.0.AppImage", Answer{.status = 404});
  const auto before = lookupInstalledFull(*db_, "Demo").value();
  ASSERT_FALSE(adapter_->Reinstall({}, "op", "Demo"));
  const auto after = lookupInstalledFull(*db_, "Demo");
  ASSERT_TRUE(after) << "a failed download leaves the app installed";
  EXPECT_EQ(after->installedAt, before.installedAt);
  EXPECT_TRUE(fs::exists(after->appimagePath));

  const std::string local = Serve("Tool-3.AppImage");
  ASSERT_TRUE(adapter_->Install({}, "op", local));
  ASSERT_TRUE(adapter_->Reinstall({}, "op", "Tool"));
  // Moves the source away, so the recorded path no longer opens. The reinstall must fail there and
  // leave the installed Tool listed.
  fs::rename(local, local + ".moved");
  auto moved = adapter_->Reinstall({}, "op", "Tool");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(), "open " + local + ": no such file or directory");
  EXPECT_TRUE(lookupInstalledFull(*db_, "Tool"));
  EXPECT_TRUE(adapter_->Reinstall({}, "op", "Nope").error().Is(port::ErrPackageNotFound));
}

// Every file under the scope's directories by its path: its content, or
// where it links.
std::map<std::string, std::string> FilesUnder(const ScopePaths& paths) {
  std::map<std::string, std::string> files;
  for (const std::string& dir : {paths.appsDir, paths.desktopDir, paths.iconDir, paths.binDir}) {
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      const std::string path = entry.path();
      // Links are tested first, because is_regular_file looks through them and a link to a file
      // would be recorded as that file's content. Directories are not recorded, so empty ones go
      // unnoticed.
      if (entry.is_symlink()) {
        files[path] = "-> " + fs::read_symlink(path).string();
      } else if (entry.is_regular_file()) {
        files[path] = ReadWhole(path);
      }
    }
  }
  return files;
}

// A reinstall, or an install in "replace" mode, that fails at a late step of
// the integration leaves the installed version whole: file, desktop entry,
// icons, command link and row, with nothing set aside or staged left over.
struct LateFailure {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* label;
  // When false, the old version is a bare program, which is installed with a command link in place
  // of a desktop entry.
  bool old_has_desktop_entry;
  bool new_desktop_entry_oversized;
  // Makes the step fail, given the scope's directories, the test's root,
  // the database and the installed row.
  std::function<void(const ScopePaths&, const std::string&, storage::Database&, const installedRow&)> arrange;
  std::string error;  // how the error begins; empty: the operation succeeds
};

class LateFailureTest : public InstallTest,
                        public ::testing::WithParamInterface<std::tuple<LateFailure, bool /*replace*/>> {
 protected:
  void ServeBuilt(const std::string& file, const testing_support::AppImageSpec& spec) {
    server_.Set("/files/" + file, Answer{.body = ReadWhole(Build(spec, file))});
  }
};

TEST_P(LateFailureTest, LeavesTheInstalledVersionWhole) {
  const auto& [failure, replace] = GetParam();
  testing_support::AppImageSpec old_spec = testing_support::SampleAppImage("Demo");
  if (!failure.old_has_desktop_entry) {
    old_spec = {};
    old_spec.files["usr/bin/demo"] = "old";
  }
  ServeBuilt("Demo-1.0.AppImage", old_spec);
  ASSERT_TRUE(adapter_->Install({}, "op", server_.URL("/files/Demo-1.0.AppImage")));
  const installedRow before = lookupInstalledFull(*db_, "Demo").value();
  ASSERT_EQ(!before.desktopFile.empty(), failure.old_has_desktop_entry);
  // Checks the starting point: the old version has either a desktop entry or a command link, as
  // the case asks for.
  ASSERT_EQ(!before.binSymlink.empty(), !failure.old_has_desktop_entry);

  testing_support::AppImageSpec new_spec = testing_support::SampleAppImage("Demo");
  std::string& entry = new_spec.files["Demo.desktop"];
  entry.replace(entry.find("X-AppImage-Version=1.0"), 22, "X-AppImage-Version=2.0");
  // New icon content makes a half-finished integration visible: if the old icon were not put back,
  // the comparison of files at the end would differ.
  new_spec.files["usr/share/icons/hicolor/48x48/apps/demo.png"] = "PNG-48-NEW";
  // The padding alone is as long as the limit, so with the rest of the entry the file is certain
  // to exceed it.
  if (failure.new_desktop_entry_oversized) entry += "X-Pad=" + std::string(kMaxDesktopEntryBytes, 'x') + "\n";
  // A reinstall fetches the recorded address again; "replace" installs a new one.
  ServeBuilt(replace ? "Demo-2.0.AppImage" : "Demo-1.0.AppImage", new_spec);
  // Runs after the first install and before the snapshot, so the row and files recorded next
  // include what the case itself changed. The comparison at the end then shows the operation's
  // effects alone.
  failure.arrange(TestPaths(), root_, *db_, before);
  const installedRow arranged = lookupInstalledFull(*db_, "Demo").value();
  const auto files = FilesUnder(TestPaths());

  if (replace) Make({"", 2, "replace"});
  auto done = replace ? adapter_->Install({}, "op", server_.URL("/files/Demo-2.0.AppImage"))
                      : adapter_->Reinstall({}, "op", "Demo");
  // The case without an error is the control: the new version does install when nothing is in the
  // way.
  if (failure.error.empty()) {
    ASSERT_TRUE(done) << done.error().Text();
    EXPECT_EQ(lookupInstalledFull(*db_, "Demo")->version, "2.0");
    for (const auto& [path, content] : FilesUnder(TestPaths())) {
      // Files set aside during the integration carry ".kept-" in their names; none may remain
      // after a success.
      EXPECT_EQ(fs::path(path).filename().string().find(".kept-"), std::string::npos) << path;
    }
    // An archived version is expected after a replacing install and none after a reinstall.
    EXPECT_EQ(adapter_->ListVersions({}, "Demo").value().has_value(), replace);
    return;
  }
  ASSERT_FALSE(done);
  // A result of 0 means that the text begins with the expected words; what follows may differ from
  // system to system.
  EXPECT_EQ(done.error().Text().rfind(failure.error, 0), 0u) << done.error().Text();
  const auto after = lookupInstalledFull(*db_, "Demo");
  ASSERT_TRUE(after) << "the installed version is still listed";
  EXPECT_EQ(after->installedAt, arranged.installedAt);
  EXPECT_EQ(after->version, arranged.version);
  EXPECT_EQ(after->appimagePath, arranged.appimagePath);
  // Paths, contents and link targets are compared in one go, so a lost, changed or additional file
  // each fails the test.
  EXPECT_EQ(FilesUnder(TestPaths()), files) << "every file as it was, nothing left over";
  EXPECT_FALSE(adapter_->ListVersions({}, "Demo").value()) << "nothing archived";
}

std::string LateFailureName(const ::testing::TestParamInfo<std::tuple<LateFailure, bool>>& info) {
  return std::string(std::get<0>(info.param).label) + (std::get<1>(info.param) ? "_Replace" : "_Reinstall");
}

// Five cases, each as a reinstall and as a replacing install, give ten tests.
INSTANTIATE_TEST_SUITE_P(
    Steps, LateFailureTest,
    ::testing::Combine(
        ::testing::Values(
            LateFailure{"Succeeds", true, false, [](const ScopePaths&, const std::string&, storage::Database&, const installedRow&) {}, ""},
            LateFailure{"ReadDesktopEntryAboveTheCap", true, true, [](const ScopePaths&, const std::string&, storage::Database&, const installedRow&) {},
                        "read desktop: "},
            // The installed version brings no desktop entry (it has a command
            // link); a directory stands where the new one's entry would go.
            LateFailure{"WriteDesktopEntry", false, false,
                        [](const ScopePaths& paths, const std::string&, storage::Database&, const installedRow&) {
                          // Writing a file below "Demo.desktop" makes that path a directory, and a
                          // file cannot be put in a directory's place.
                          testutil::WriteWhole(paths.desktopDir + "/Demo.desktop/in-the-way", "x");
                        },
                        "write desktop: "},
            // The installed file lies in an earlier apps directory; a directory
            // stands at the new final path.
            LateFailure{"FinalRename", true, false,
                        [](const ScopePaths&, const std::string& root, storage::Database& db,
                           const installedRow& row) {
                          // The installed file is moved and its row is changed to match, so the
                          // old version stays valid while the new one's final path becomes free
                          // for the obstacle.
                          const std::string elsewhere = root + "/earlier/Demo.AppImage";
                          fs::create_directories(root + "/earlier");
                          fs::rename(row.appimagePath, elsewhere);
                          ASSERT_TRUE(db.Exec("UPDATE appimages SET appimage_path = ? WHERE name = 'Demo'",
                                                  {elsewhere}));
                          testutil::WriteWhole(row.appimagePath + "/in-the-way", "x");
                        },
                        "install rename "},
            LateFailure{"RowInsert", true, false,
                        [](const ScopePaths&, const std::string&, storage::Database& db, const installedRow&) {
                          // The trigger refuses new rows in this table while reading stays
                          // possible. The failure thus comes in the database, after the new files
                          // have been prepared.
                          ASSERT_TRUE(db.Exec("CREATE TRIGGER refuse BEFORE INSERT ON appimages "
                                                  "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
                        },
                        "insert row: "}),
        ::testing::Bool()),
    LateFailureName);

TEST_F(InstallTest, CleanLeavesAnAppWithAnOperationUnderWay) {
  Serve("Demo-1.0.AppImage");
  ASSERT_TRUE(adapter_->Install({}, "op", server_.URL("/files/Demo-1.0.AppImage")));
  const installedRow row = lookupInstalledFull(*db_, "Demo").value();
  // The reinstall's download stalls until it is cancelled.
  server_.Set("/files/Demo-1.0.AppImage", Answer{.body = std::string(100000, 'x'), .stall_after = 100});
  std::stop_source stop;
  // The wait below needs a count of two, since the first install has already made one request. The
  // second comes from the reinstall, which by then holds the name.
  std::thread reinstall([&] { (void)adapter_->Reinstall(stop.get_token(), "op-r", "Demo"); });
  while (server_.Count("/files/Demo-1.0.AppImage") < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The file is missing while the operation runs (as when it is set aside).
  fs::remove(row.appimagePath);
  // With its file gone the app would be cleaned away, as the second Clean further down shows. The
  // running operation is what protects it here.
  ASSERT_TRUE(adapter_->Clean({}));
  EXPECT_TRUE(lookupInstalledFull(*db_, "Demo")) << "left to the operation under way";
  EXPECT_TRUE(fs::exists(row.desktopFile));
  stop.request_stop();
  reinstall.join();
  // Nothing holds the name after the join, so the same missing file now leads to the row and the
  // desktop entry being removed.
  ASSERT_TRUE(adapter_->Clean({}));
  EXPECT_FALSE(lookupInstalledFull(*db_, "Demo"));
  EXPECT_FALSE(fs::exists(row.desktopFile));
}

}  // namespace
}  // namespace appimage
