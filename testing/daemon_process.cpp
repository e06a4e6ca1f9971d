/*
 * Runs a program in the background for a test, with its output in a file inside a temporary
 * directory, and offers helpers for files and directories that belong to another user. Start
 * launches the program; WaitForOutput and Wait then poll the file and the process. Both learn of
 * the end through Reap, which stores the exit status once, and later calls rely on that stored
 * value. Destruction kills what is still running, then removes the directory.
 */
#include "testing/daemon_process.h"

#include "testing/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace testing_support {

namespace {


// mkdtemp replaces the six X characters in place, so `templ` holds the real path afterwards.
base::Result<std::string> MakeTempDir(const std::string& prefix) {
  std::string templ = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return base::Fail("mkdtemp: " + ErrnoText(errno));
  return templ;
}

}  // namespace

std::vector<std::string> AsNobody(std::vector<std::string> argv) { return AsUser(kNobodyUid, std::move(argv)); }

// The command follows setpriv's own options: uid 1000 with {"id"} gives "setpriv --pdeathsig=KILL
// --reuid=1000 --regid=65534 --clear-groups id". setpriv replaces itself with the command, so the
// process id stays the same.
std::vector<std::string> AsUser(uid_t uid, std::vector<std::string> argv) {
  std::vector<std::string> out = {"setpriv",
                                  "--pdeathsig=KILL",
                                  "--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(kNobodyGid),
                                  "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

base::Result<std::unique_ptr<OwnedTempDir>> OwnedTempDir::Create(uid_t uid, gid_t gid) {
  auto path = MakeTempDir("owned");
  if (!path) return base::Fail(path.error());
  // The object takes over the path before the chown, so a failure there still removes the
  // directory.
  std::unique_ptr<OwnedTempDir> dir(new OwnedTempDir());
  dir->path_ = *path;
  if (::chown(path->c_str(), uid, gid) != 0) return base::Fail("chown " + *path + ": " + ErrnoText(errno));
  return dir;
}

OwnedTempDir::~OwnedTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

base::Result<void> WriteOwned(const std::string& path, const std::string& content, mode_t mode) {
  namespace fs = std::filesystem;
  const fs::path file(path);
  // Has to be gathered before create_directories runs, because afterwards new and old directories
  // look the same. With /kept present, /kept/a/b/file gives the file, then b, then a.
  std::vector<fs::path> made = {file};  // the file and the directories still to be made, nearest first
  for (fs::path dir = file.parent_path(); !dir.empty() && !fs::exists(dir); dir = dir.parent_path()) {
    made.push_back(dir);
  }
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return base::Fail("create directories for " + path + ": " + ec.message());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushing first brings out write errors that would otherwise stay hidden in the buffer.
    if (!out.flush()) return base::Fail("write " + path);
  }
  if (::chmod(path.c_str(), mode) != 0) return base::Fail("chmod " + path + ": " + ErrnoText(errno));
  for (const fs::path& p : made) {
    if (::chown(p.c_str(), kNobodyUid, kNobodyGid) != 0) {
      return base::Fail("chown " + p.string() + ": " + ErrnoText(errno));
    }
  }
  return base::Ok();
}

base::Result<std::unique_ptr<DaemonProcess>> DaemonProcess::Start(DaemonOptions options) {
  if (options.argv.empty()) return base::Fail("daemon: empty argument vector");
  auto dir = MakeTempDir("daemon-output");
  if (!dir) return base::Fail(dir.error());
  std::unique_ptr<DaemonProcess> d(new DaemonProcess());
  // Handed over early, so that the destructor clears the directory away when a later step fails.
  d->dir_ = *dir;
  const std::string output = d->dir_ + "/output";

  // A file takes output without a reader, whereas a full pipe would block the program.
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return base::Fail("daemon: open " + output + ": " + ErrnoText(errno));
  auto spawned = SpawnTied({options.argv, options.env, out, -1});
  ::close(out);
  if (!spawned) return base::Fail(base::Wrap("daemon", spawned.error()));
  const pid_t pid = *spawned;
  d->pid_ = pid;
  return d;
}

DaemonProcess::~DaemonProcess() {
  // A pid_ of -1 means that nothing was started, and kill would then reach unrelated processes.
  // Once the status is known the number may belong to another process, so it is left alone. After
  // SIGKILL the blocking Reap leaves no zombie.
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    Reap(true);
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// Reads the whole file each time, so text that arrived in several writes is found in one piece.
std::string DaemonProcess::Output() const {
  std::ifstream in(dir_ + "/output");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool DaemonProcess::WaitForOutput(std::string_view text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Output().find(text) != std::string::npos) return true;
    // The output is read once more after the end, since the program may have written the text
    // between the first look and its exit.
    if (status_ || Reap(false)) return Output().find(text) != std::string::npos;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

base::Result<void> DaemonProcess::Signal(int signal) {
  // Until it is reaped, an ended program keeps its process id, so the number cannot pass to
  // another process before status_ is set.
  if (status_) return base::Fail("daemon: already ended");
  if (::kill(pid_, signal) != 0) return base::Fail("daemon: kill: " + ErrnoText(errno));
  return base::Ok();
}

std::optional<int> DaemonProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Looks at least once, so even a zero timeout notices a program that has already ended.
  while (!status_ && !Reap(false)) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

// Collects the exit status once the program has ended; true when it has.
bool DaemonProcess::Reap(bool block) {
  // A process can be waited for only once; a second waitpid would fail, so the stored status
  // answers instead.
  if (status_) return true;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, waitpid returns 0 while the program is still running.
  if (r != pid_) return false;
  // An exit status is kept as it is; an end by SIGTERM (15) becomes 143.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return true;
}

}  // namespace testing_support
