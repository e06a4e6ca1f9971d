/*
 * Runs real daemons through PrivateBus and looks at them from outside: dbus-send, started as a
 * command, shows whether the bus answers, and /proc shows whether the daemon's process still
 * lives. No bus is shared between tests. The last test covers ScopedEnv and needs no daemon.
 */
#include "testing/private_bus.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/command.h"

namespace testing_support {
namespace {

// True while the process exists and is not a zombie.
bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may itself hold ')', so the last one is taken. The
  // state letter is two characters on: in "7 (x) Z 1" the ')' is at index 4 and 'Z' at 6, so the
  // result is false.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

base::Result<CommandResult> GetId(const std::string& address, std::vector<std::string> prefix = {}) {
  // `prefix` lands before dbus-send, so a wrapper such as setpriv becomes the command that is run.
  prefix.insert(prefix.end(), {"dbus-send", "--bus=" + address, "--print-reply", "--dest=org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"});
  return RunCommand(prefix);
}

TEST(PrivateBusTest, SessionBusAnswers) {
  auto bus = PrivateBus::Start();
  ASSERT_TRUE(bus.has_value()) << bus.error().Text();
  EXPECT_EQ((*bus)->Type(), BusType::kSession);
  // rfind from position 0 can match only at the start, which makes this a prefix test; the address
  // may go on after the socket path.
  EXPECT_EQ((*bus)->Address().rfind("unix:path=" + (*bus)->Directory() + "/bus_socket", 0), 0u) << (*bus)->Address();
  auto r = GetId((*bus)->Address());
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->exit_code, 0) << r->output;
}

TEST(PrivateBusTest, SystemBusAcceptsOtherUsers) {
  auto bus = PrivateBus::Start(BusType::kSystem);
  ASSERT_TRUE(bus.has_value()) << bus.error().Text();
  auto r = GetId((*bus)->Address(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->exit_code, 0) << r->output;
}

TEST(PrivateBusTest, StopKillsDaemonAndRemovesDirectory) {
  std::string dir;
  pid_t pid;
  {
    auto bus = PrivateBus::Start();
    ASSERT_TRUE(bus.has_value()) << bus.error().Text();
    dir = (*bus)->Directory();
    pid = (*bus)->Pid();
    EXPECT_TRUE(Alive(pid));
    (*bus)->Stop();
    // There is no waiting loop here: the daemon must be dead by the time Stop returns.
    EXPECT_FALSE(Alive(pid));
    auto r = GetId((*bus)->Address());
    ASSERT_TRUE(r.has_value());
    EXPECT_NE(r->exit_code, 0);
  }
  // Checked outside the scope because the bus has to be destroyed first.
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(PrivateBusTest, DaemonDiesWithItsParent) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto bus = PrivateBus::Start();
    std::string report = bus ? std::to_string((*bus)->Pid()) + " " + (*bus)->Directory() : "-1";
    (void)!write(fds[1], report.data(), report.size());
    _exit(0);  // no destructor: the death signal must end the daemon
  }
  // With its own write end closed, the read below returns 0 when the child dies without a report,
  // instead of blocking.
  close(fds[1]);
  std::string report(4096, '\0');
  ssize_t n = read(fds[0], report.data(), report.size());
  close(fds[0]);
  waitpid(child, nullptr, 0);
  ASSERT_GT(n, 0);
  report.resize(static_cast<size_t>(n));
  pid_t daemon = std::stoi(report);
  // The child reports "-1" when Start failed. That report holds no directory, so the test has to
  // end before one is cut out of it.
  ASSERT_GT(daemon, 0);
  // The child skipped the destructor, so its directory is removed here.
  std::filesystem::remove_all(report.substr(report.find(' ') + 1));

  // The daemon is not a child of this process, so waitpid cannot wait for it and /proc is polled
  // instead.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (Alive(daemon) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(Alive(daemon));
}

TEST(ScopedEnvTest, SetsAndRestores) {
  ::setenv("PRIVATE_BUS_TEST_VAR", "old", 1);
  {
    ScopedEnv env("PRIVATE_BUS_TEST_VAR", "new");
    EXPECT_STREQ(getenv("PRIVATE_BUS_TEST_VAR"), "new");
    // Destroyed before `env`, so it puts back "new" first and `env` then puts back "old".
    ScopedEnv gone("PRIVATE_BUS_TEST_VAR", nullptr);
    EXPECT_EQ(getenv("PRIVATE_BUS_TEST_VAR"), nullptr);
  }
  EXPECT_STREQ(getenv("PRIVATE_BUS_TEST_VAR"), "old");
  ::unsetenv("PRIVATE_BUS_TEST_VAR");
}

}  // namespace
}  // namespace testing_support
