/*
 * Runs a dbus-daemon of its own for a test and sets environment variables for a limited scope.
 * PrivateBus::Start writes a configuration into a new temporary directory, spawns the daemon and
 * waits on a pipe for the address it prints, which doubles as the sign that it is listening. Stop
 * kills and reaps the daemon, and the destructor then removes the directory. ScopedEnv is
 * independent of the bus.
 */
#include "testing/private_bus.h"

#include "testing/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace testing_support {

namespace {

// The daemon denies what no rule allows, so the default policy opens owning, sending and
// eavesdropping to every user. extra is inserted as raw XML after that policy and must be well
// formed.
std::string Config(BusType type, const std::string& socket, const std::string& extra) {
  std::ostringstream c;
  c << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
       " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
       "<busconfig>\n"
    << "  <type>" << (type == BusType::kSystem ? "system" : "session") << "</type>\n"
    << "  <listen>unix:path=" << socket << "</listen>\n"
    << "  <auth>EXTERNAL</auth>\n"
       "  <policy context=\"default\">\n"
       "    <allow user=\"*\"/>\n"
       "    <allow own=\"*\"/>\n"
       "    <allow send_type=\"method_call\"/>\n"
       "    <allow send_type=\"signal\"/>\n"
       "    <allow send_requested_reply=\"true\"/>\n"
       "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
       "    <allow receive_sender=\"*\"/>\n"
       "    <allow eavesdrop=\"true\"/>\n"
       "  </policy>\n"
    << extra << "\n"
    << "</busconfig>\n";
  return c.str();
}

// A file that cannot be opened reads as empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

base::Result<std::unique_ptr<PrivateBus>> PrivateBus::Start(Options options) {
  // Owns everything made below: on an early return its destructor removes the directory and stops
  // the daemon if pid_ is set.
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  bus->type_ = options.type;

  std::string templ = (std::filesystem::temp_directory_path() / "private-bus-XXXXXX").string();
  // mkdtemp needs a writable, null-terminated buffer, as it fills in the name there.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) return base::Fail("private bus: mkdtemp: " + ErrnoText(errno));
  bus->dir_ = buf.data();
  ::chmod(bus->dir_.c_str(), 0755);  // other users (setpriv clients) reach the socket

  const std::string config_path = bus->dir_ + "/bus.conf";
  const std::string log_path = bus->dir_ + "/daemon.log";
  {
    // The block closes the file, and so flushes it, before the daemon reads it.
    std::ofstream out(config_path);
    out << Config(options.type, bus->dir_ + "/bus_socket", options.extra_config);
    if (!out) return base::Fail("private bus: writing " + config_path);
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail("private bus: pipe: " + ErrnoText(errno));
  const std::string config_arg = "--config-file=" + config_path;
  const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Fail("private bus: open " + log_path + ": " + ErrnoText(errno));
  }
  // The daemon is told to print its address on descriptor 3, so this relies on SpawnTied placing
  // the write end of the pipe there.
  auto spawned = SpawnTied(
      {{"dbus-daemon", config_arg, "--nofork", "--nopidfile", "--nosyslog", "--print-address=3"}, {}, log, fds[1]});
  ::close(log);
  if (!spawned) {
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Fail(base::Wrap("private bus", spawned.error()));
  }
  // The parent must drop its copy of the write end: while it is open, a daemon that dies early
  // gives no end of file, and the loop below would wait out its deadline.
  const pid_t pid = *spawned;
  ::close(fds[1]);
  bus->pid_ = pid;

  // The daemon prints its address and a newline once it listens.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos) {
    // Recomputed on each round, so partial reads and interrupted polls do not extend the total
    // wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    struct pollfd p = {fds[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char chunk[512];
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of file before a newline means the daemon exited or closed the pipe; the check after the
    // loop turns that into an error.
    if (n <= 0) break;
    line.append(chunk, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  auto nl = line.find('\n');
  if (nl == std::string::npos || nl == 0) {
    // Stopped first, so the log is no longer being written when it is read into the error.
    bus->Stop();
    return base::Fail("private bus: dbus-daemon did not start: " + ReadFile(log_path));
  }
  bus->address_ = line.substr(0, nl);
  return bus;
}

// Signals the process group and then the daemon itself, in case the group signal does not reach
// it. Resetting pid_ makes a second call do nothing, so a process number reused after the wait is
// not hit.
void PrivateBus::Stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

PrivateBus::~PrivateBus() {
  // The daemon must be gone before its socket and log are removed.
  Stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// A null value unsets the variable for the scope. The old value is copied, since setenv may
// invalidate what getenv returned, and had_value_ tells an empty variable from an unset one.
// Changing the environment is not thread-safe, so no other thread may read it meanwhile.
ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str()); old != nullptr) {
    had_value_ = true;
    old_value_ = old;
  }
  if (value != nullptr) {
    ::setenv(name_.c_str(), value, 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Nested scopes for one variable must end in reverse order, or an outer value comes back too
// early.
ScopedEnv::~ScopedEnv() {
  if (had_value_) {
    ::setenv(name_.c_str(), old_value_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

}  // namespace testing_support
