// The FTP provider against a loopback pyftpdlib server and a few scripted
// servers that misbehave.
#include "internal/adapter/appimage/providers/ftp.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "internal/adapter/appimage/providers/silent_listener_test_util.h"
#include "internal/platform/errors.h"
#include "testing/counted_allocations.h"
#include "testing/patience.h"
#include "testing/spawn.h"

namespace providers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Modes: "anonymous" (pyftpdlib, anonymous login), "masquerade" (its passive
// replies name 192.0.2.1), "refuse-password" (PASS is refused), and
// hand-written servers: "endless-greeting" (a greeting of endless lines),
// "endless-listing" (the listing never ends), "stalled-listing" (it never
// starts), "busy" (greets with 421), "refuse-pasv" (PASV answered 502),
// "bad-pasv" (a passive address of five fields), "odd-pasv" (one of letters
// and a signed number, then a listing), "negative-pasv" (one whose port is
// below 0), "no-data" (nothing listens on the passive port), "refuse-nlst"
// (NLST answered 550), "multi-line" (the greeting and CWD in several lines, a
// listing whose last line has no end),
// and listings of 1 MiB: "blank-lines", "short-names" ("a" lines),
// "long-line" (one line of "a" without an end); "dot-entries" lists only
// names of the directory itself and of its parent; "odd-names" lists names
// with control characters and a name over 1 KiB beside a plain one;
// "sub-dir" lists sub/dir/App.AppImage, "path-names" names with the path of
// the directory before them, "latin-1" a name in Latin-1.
// Transfers that end otherwise than with "226": "reset-listing" (the data
// connection reset after a part of the list, then 426), "aborted-listing"
// (closed after a part, then 426), "silent-end" (no reply at all), and
// "ends-250" (a whole listing, then 250).
constexpr const char* kServerScript = R"PY(
import os, socket, struct, sys

root, mode, port_file = sys.argv[1:4]

def announce(port):
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(port_file + ".tmp", port_file)

listings = {
    "multi-line": b"App-1.0.AppImage\r\nreadme.txt\r\nApp-2.0.AppImage",
    "dot-entries": b"..\r\n.\r\n/\r\n\r\nsub/..\r\n",
    "odd-names": b"App-2.0.AppImage\r\nApp-3\x00.AppImage\r\nApp-3\x1b.AppImage\r\nApp-3\r.AppImage\r\n"
                 b"App-3\x9b.AppImage\r\nsub/..\r\nApp-" + b"9" * 1100 + b".AppImage\r\n",
    "sub-dir": b"readme.txt\r\nsub/dir/App.AppImage\r\n",
    "path-names": b"/pub/App-1.AppImage\r\n/pub/App-3.AppImage\r\n/pub/readme.txt\r\n",
    "latin-1": b"App-2.0.AppImage\r\nApp-\xe9t\xe9.AppImage\r\n",
    "odd-pasv": b"App-2.0.AppImage\r\n",
    "blank-lines": b"\n" * (1 << 20),
    "short-names": b"a\n" * (1 << 19),
    "long-line": b"a" * (1 << 20),
    "reset-listing": b"App-2.0.AppImage\r\n",
    "aborted-listing": b"App-2.0.AppImage\r\n",
    "silent-end": b"App-2.0.AppImage\r\n",
    "ends-250": b"App-2.0.AppImage\r\n",
}
endings = {
    "reset-listing": "426 Connection closed; transfer aborted.",
    "aborted-listing": "426 Transfer aborted.",
    "ends-250": "250 Transfer complete",
}

def scripted():
    control = socket.socket()
    control.bind(("127.0.0.1", 0))
    control.listen()
    data = socket.socket()
    data.bind(("127.0.0.1", 0))
    data.listen()
    announce(control.getsockname()[1])
    conn, _ = control.accept()
    reply = lambda text: conn.sendall((text + "\r\n").encode())
    if mode == "busy":
        reply("421 Too many users")
        conn.recv(1)
        return
    while mode == "endless-greeting":
        reply("220-welcome")
    if mode == "multi-line":
        reply("220-Welcome\r\n220-to the mirror")
    reply("220 ready")
    for line in conn.makefile("rb"):
        command = line.decode().split(" ")[0].strip()
        if command == "USER": reply("331 password please")
        elif command == "PASS": reply("230 in")
        elif command == "CWD": reply("250-Directory changed\r\n250 there" if mode == "multi-line" else "250 there")
        elif command == "PASV":
            port = data.getsockname()[1]
            if mode == "refuse-pasv": reply("502 Command not implemented")
            elif mode == "bad-pasv": reply("227 Entering Passive Mode (127,0,0,1,%d)" % (port // 256))
            elif mode == "odd-pasv": reply("227 Entering Passive Mode (h,o,s,t,+%d,%d)" % (port // 256, port % 256))
            elif mode == "negative-pasv": reply("227 Entering Passive Mode (127,0,0,1,-1,%d)" % (port % 256))
            else:
                if mode == "no-data": data.close()
                reply("227 Entering Passive Mode (127,0,0,1,%d,%d)" % (port // 256, port % 256))
        elif command == "NLST":
            if mode == "refuse-nlst":
                reply("550 No files found")
                continue
            reply("150 listing")
            channel, _ = data.accept()
            if mode in listings:
                channel.sendall(listings[mode])
                if mode == "reset-listing":
                    channel.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                channel.close()
                if mode == "silent-end":
                    return
                reply(endings.get(mode, "226 done"))
                continue
            while mode == "endless-listing":
                channel.sendall(b"App.AppImage\r\n" * 1000)
            channel.recv(1)

if mode in ("endless-greeting", "endless-listing", "stalled-listing", "busy", "refuse-pasv", "bad-pasv",
            "odd-pasv", "negative-pasv", "no-data", "refuse-nlst") or mode in listings:
    scripted()
    sys.exit(0)

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

class Handler(FTPHandler):
    if mode == "refuse-password":
        def ftp_PASS(self, line):
            self.respond("530 Anonymous access denied.")

authorizer = DummyAuthorizer()
authorizer.add_anonymous(root)
Handler.authorizer = authorizer
if mode == "masquerade":
    Handler.masquerade_address = "192.0.2.1"
server = FTPServer(("127.0.0.1", 0), Handler)
announce(server.address[1])
server.serve_forever()
)PY";

// A temporary directory tree served by one server process.
class FtpServer {
 public:
  FtpServer(const fs::path& dir, const std::string& mode) {
    const fs::path script = dir / "server.py";
    std::ofstream(script) << kServerScript;
    port_file_ = dir / ("port-" + mode);
    const int log = ::open((dir / ("log-" + mode)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    auto pid = testing_support::SpawnTied(
        {{"/usr/bin/python3", script.string(), (dir / "root").string(), mode, port_file_.string()}, {}, log});
    ::close(log);
    if (!pid) {
      ADD_FAILURE() << pid.error().Text();
      return;
    }
    pid_ = *pid;
    const auto deadline = std::chrono::steady_clock::now() + testing_support::kPatience;
    while (!fs::exists(port_file_) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::ifstream(port_file_) >> port_;
    if (port_ == 0) ADD_FAILURE() << "the " << mode << " server did not start";
  }
  ~FtpServer() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    // Another server of the same mode announces its own port.
    fs::remove(port_file_);
  }

  std::string URL(const std::string& path) const { return "ftp://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  fs::path port_file_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class FtpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ftp-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    for (const char* name : {"pub/app/App-1.0-x86_64.AppImage", "pub/app/App-1.2-x86_64.AppImage", "pub/app/readme.txt",
                             "pub/versions/app-1.9.AppImage", "pub/versions/app-1.10.AppImage"}) {
      fs::create_directories((dir_ / "root" / name).parent_path());
      std::ofstream(dir_ / "root" / name) << "x";
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Limits the loopback server meets on any machine; a test of a limit sets
  // its own.
  static FtpOptions Patient() {
    FtpOptions options;
    options.dial_timeout = testing_support::kPatience;
    options.reply_timeout = testing_support::kPatience;
    options.listing_timeout = testing_support::kPatience;
    return options;
  }

  fs::path dir_;
};

TEST_F(FtpTest, FindsTheGreatestMatchingName) {
  FtpServer server(dir_, "anonymous");
  FTP ftp(Patient());
  auto info = ftp.Resolve({}, Config{.URL = server.URL("/pub/app")});
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->DownloadURL, server.URL("/pub/app/App-1.2-x86_64.AppImage"));
  EXPECT_EQ(info->ZsyncURL, "");
  EXPECT_EQ(info->Version, "");
  EXPECT_EQ(info->Size, 0);

  // A host name is looked up; the server listens on the IPv4 loopback only.
  auto named = ftp.Resolve({}, Config{.URL = server.URL("/pub/app").replace(6, 9, "localhost")});
  ASSERT_TRUE(named) << named.error().Text();
  EXPECT_THAT(named->DownloadURL, StartsWith("ftp://localhost:"));

  auto versions = ftp.Resolve({}, Config{.URL = server.URL("/pub/versions/")});
  ASSERT_TRUE(versions) << versions.error().Text();
  EXPECT_EQ(versions->DownloadURL, server.URL("/pub/versions/app-1.9.AppImage"));

  EXPECT_EQ(ftp.IsUpdateAvailable({}, Config{.URL = server.URL("/pub/app")},
                                  Current{.Path = "/home/u/Applications/App-1.2-x86_64.AppImage"})
                .value(),
            false);
  EXPECT_EQ(ftp.IsUpdateAvailable({}, Config{.URL = server.URL("/pub/app")},
                                  Current{.Path = "/home/u/Applications/App-1.0-x86_64.AppImage"})
                .value(),
            true);

  auto none = ftp.Resolve({}, Config{.URL = server.URL("/pub/app"), .AssetPattern = "*.deb"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), R"(ftp: no asset matching "*.deb" under /pub/app)");

  auto missing = ftp.Resolve({}, Config{.URL = server.URL("/pub/nothing")});
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Text(), StartsWith("ftp cwd /pub/nothing: 550 "));
}

TEST_F(FtpTest, DataConnectionGoesToTheServerWhateverThePassiveReplyNames) {
  FtpServer server(dir_, "masquerade");
  auto info = FTP(Patient()).Resolve({}, Config{.URL = server.URL("/pub/app")});
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->DownloadURL, server.URL("/pub/app/App-1.2-x86_64.AppImage"));
}

TEST_F(FtpTest, RefusedPasswordStillTriesTheDirectory) {
  FtpServer server(dir_, "refuse-password");
  auto info = FTP(Patient()).Resolve({}, Config{.URL = server.URL("/pub/app")});
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().Text(), StartsWith("ftp cwd /pub/app: 530 "));
}

TEST_F(FtpTest, EachStepOfTheDialogueNamesItsFailure) {
  struct Case {
    const char* mode;
    const char* error;  // how the error begins
  };
  for (const Case& c : {
           Case{"busy", "ftp banner: 421 Too many users"},
           Case{"refuse-pasv", "ftp pasv: 502 Command not implemented"},
           Case{"bad-pasv", "malformed PASV body: Entering Passive Mode (127,0,0,1,"},
           Case{"negative-pasv", "ftp data dial: invalid passive port in 127.0.0.1:-"},
           Case{"no-data", "ftp data dial: "},
           Case{"refuse-nlst", "ftp nlst: 550 No files found"},
       }) {
    FtpServer server(dir_, c.mode);
    auto info = FTP(Patient()).Resolve({}, Config{.URL = server.URL("/pub")});
    ASSERT_FALSE(info) << c.mode;
    EXPECT_THAT(info.error().Text(), StartsWith(c.error)) << c.mode;
  }
}

TEST_F(FtpTest, ReadsMultiLineRepliesAndAListingWithoutAFinalLineEnd) {
  FtpServer server(dir_, "multi-line");
  auto info = FTP(Patient()).Resolve({}, Config{.URL = server.URL("/pub")});
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->DownloadURL, server.URL("/pub/App-2.0.AppImage"));
}

TEST_F(FtpTest, RepliesAndListingAreBoundedInSizeAndTime) {
  {
    FtpServer server(dir_, "endless-greeting");
    auto info = FTP(Patient()).Resolve({}, Config{.URL = server.URL("/pub")});
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().Text(), "ftp banner: too much data");
  }
  {
    FtpServer server(dir_, "endless-listing");
    FtpOptions options = Patient();
    options.max_listing_bytes = 256 * 1024;
    auto info = FTP(options).Resolve({}, Config{.URL = server.URL("/pub")});
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().Text(), "ftp listing: larger than 262144 bytes");
  }
  {
    FtpServer server(dir_, "stalled-listing");
    FtpOptions options = Patient();
    options.listing_timeout = 300ms;
    auto info = FTP(options).Resolve({}, Config{.URL = server.URL("/pub")});
    ASSERT_FALSE(info);
    EXPECT_TRUE(info.error().Is(platform::ErrDeadlineExceeded)) << info.error().Text();
    EXPECT_THAT(info.error().Text(), StartsWith("ftp listing: "));
  }
}

// Whatever the pattern, the download is never the directory itself or its
// parent: "." or ".." would make one of them of the download address.
TEST_F(FtpTest, AListingNamesNeitherTheDirectoryNorItsParent) {
  FtpServer server(dir_, "dot-entries");
  auto info = FTP(Patient()).Resolve({}, Config{.URL = server.URL("/pub/app"), .AssetPattern = "*"});
  ASSERT_FALSE(info) << info->DownloadURL;
  EXPECT_EQ(info.error().Text(), R"(ftp: no asset matching "*" under /pub/app)");
}

// A listing counts only when the server's completion reply ends its
// transfer: a data connection cut short, or one ended before a refusal, held
// a part of the list, which may lack the newest name.
TEST_F(FtpTest, AListingCountsOnlyWhenTheServerCompletesItsTransfer) {
  struct Case {
    const char* mode;
    const char* error;  // how the error begins; none when the listing counts
  };
  for (const Case& c : {
           Case{"reset-listing", "ftp listing: transfer incomplete: read: "},
           Case{"aborted-listing", "ftp listing: transfer incomplete: 426 Transfer aborted."},
           Case{"silent-end", "ftp listing: transfer incomplete: connection closed by the server"},
           Case{"ends-250", nullptr},
       }) {
    FtpServer server(dir_, c.mode);
    auto info = FTP(Patient()).Resolve({}, Config{.URL = server.URL("/pub")});
    if (c.error == nullptr) {
      ASSERT_TRUE(info) << c.mode << ": " << info.error().Text();
      EXPECT_EQ(info->DownloadURL, server.URL("/pub/App-2.0.AppImage"));
      continue;
    }
    ASSERT_FALSE(info) << c.mode << ": " << info->DownloadURL;
    EXPECT_THAT(info.error().Text(), StartsWith(c.error)) << c.mode;
  }
}

// A listing line counts by its last path element, and only when that is a
// plain file name: the address is the directory and that element. A name
// that is not UTF-8 is one too, and its address is percent-encoded.
TEST_F(FtpTest, ListedNamesAreTakenByTheirLastElementWhenPlainFileNames) {
  struct Case {
    const char* mode;
    const char* path;       // of the download address
    const char* installed;  // the name of the installed file that is that one
  };
  for (const Case& c : {
           Case{"sub-dir", "/pub/App.AppImage", "App.AppImage"},
           Case{"path-names", "/pub/App-3.AppImage", "App-3.AppImage"},
           Case{"latin-1", "/pub/App-%E9t%E9.AppImage", "App-\xe9t\xe9.AppImage"},
           Case{"odd-names", "/pub/App-2.0.AppImage", "App-2.0.AppImage"},
       }) {
    std::optional<FtpServer> server(std::in_place, dir_, c.mode);
    auto info = FTP(Patient()).Resolve({}, Config{.URL = server->URL("/pub")});
    ASSERT_TRUE(info) << c.mode << ": " << info.error().Text();
    EXPECT_EQ(info->DownloadURL, server->URL(c.path)) << c.mode;
    // A scripted server answers one session: the update check gets its own.
    server.emplace(dir_, c.mode);
    auto update = FTP(Patient()).IsUpdateAvailable(
        {}, Config{.URL = server->URL("/pub")}, Current{.Path = std::string("/home/u/Applications/") + c.installed});
    ASSERT_TRUE(update) << c.mode << ": " << update.error().Text();
    EXPECT_FALSE(*update) << c.mode;
  }
}

// Only the port is read from a passive-mode reply, whatever else it holds.
TEST_F(FtpTest, APassiveReplyOfLettersAndSignsStillGivesItsPort) {
  FtpServer server(dir_, "odd-pasv");
  auto info = FTP(Patient()).Resolve({}, Config{.URL = server.URL("/pub")});
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_EQ(info->DownloadURL, server.URL("/pub/App-2.0.AppImage"));
}

// A listing is held as one text: its lines cost no more than their bytes,
// and empty ones nothing. The allocations of the resolving thread are
// counted; the server is a process of its own.
TEST_F(FtpTest, AListingCostsLessThanEightTimesItsSize) {
  constexpr std::size_t kListingBytes = 1 << 20;
  struct Case {
    const char* mode;
    const char* error;
  };
  for (const Case& c : {
           Case{"blank-lines", R"(ftp: no asset matching "*.AppImage" under /pub)"},
           Case{"short-names", R"(ftp: no asset matching "*.AppImage" under /pub)"},
           Case{"long-line", R"(ftp: no asset matching "*.AppImage" under /pub)"},
       }) {
    FtpServer server(dir_, c.mode);
    std::size_t peak = 0;
    {
      testing_support::CountedAllocations counting;
      auto info = FTP(Patient()).Resolve({}, Config{.URL = server.URL("/pub"), .AssetPattern = "*.AppImage"});
      peak = counting.Peak();
      ASSERT_FALSE(info) << c.mode;
      EXPECT_EQ(info.error().Text(), c.error);
    }
    EXPECT_LT(peak, 8 * kListingBytes) << c.mode << ": " << peak << " bytes for a listing of " << kListingBytes;
  }
}

// A server that accepts connections and never says a word.
using testutil::SilentListener;

TEST(FtpSilentServerTest, WaitsForTheGreetingOnlySoLong) {
  SilentListener server;
  FtpOptions options;
  options.reply_timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  auto info = FTP(options).Resolve({}, Config{.URL = server.FtpURL()});
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().Is(platform::ErrDeadlineExceeded)) << info.error().Text();
  EXPECT_THAT(info.error().Text(), StartsWith("ftp banner: "));
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kPatience);
}

TEST(FtpSilentServerTest, StopsAtOnceWhenCancelled) {
  SilentListener server;
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  // Waiting for the greeting far longer than the test does.
  FtpOptions options;
  options.reply_timeout = 10 * testing_support::kPatience;
  const auto start = std::chrono::steady_clock::now();
  auto info = FTP(options).Resolve(stop.get_token(), Config{.URL = server.FtpURL()});
  canceller.join();
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().Is(platform::ErrCanceled)) << info.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing_support::kPatience);
}

TEST(FtpDialTest, RefusedConnection) {
  // Port 1 on loopback has no listener.
  auto info = FTP().Resolve({}, Config{.URL = "ftp://127.0.0.1:1/pub"});
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().Text(), HasSubstr("ftp dial: connect 127.0.0.1:1: "));
}

}  // namespace
}  // namespace providers
