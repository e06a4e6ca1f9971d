#include "internal/platform/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/environment.h"

namespace platform {
namespace {

// "no such file or directory": the C library's message with a lower-case start.
std::string ErrnoText(int error_number) {
  const char* description = strerrordesc_np(error_number);
  std::string text = description != nullptr ? description : "errno " + std::to_string(error_number);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

base::Error StartFailure(StartStage stage, std::string context, int error_number) {
  return base::Error::WithPayload(std::move(context) + ": " + ErrnoText(error_number),
                                  StartError{stage, error_number});
}

bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

bool CommandHasNul(const Command& command) {
  if (HasNul(command.program) || HasNul(command.dir)) return true;
  for (const std::string& arg : command.args) {
    if (HasNul(arg)) return true;
  }
  for (const std::string& entry : command.env) {
    if (HasNul(entry)) return true;
  }
  return false;
}

// The working directory exists, so that a missing one is told apart from a
// program that cannot run.
base::Result<void> CheckDir(const Command& command) {
  struct stat info;
  if (command.dir.empty() || ::stat(command.dir.c_str(), &info) == 0) return base::Ok();
  return base::Fail(StartFailure(StartStage::kStart, "chdir " + command.dir, errno));
}

// C-style arrays over a list of texts, alive as long as the texts.
std::vector<char*> PointerArray(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

base::Result<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail(StartFailure(StartStage::kSetup, "pipe2", errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Owns the spawn attribute objects for one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// The daemons block SIGINT and SIGTERM and may ignore SIGPIPE; a child starts
// with nothing blocked and every signal at its default action.
void ResetSignalsInChild(posix_spawnattr_t* attributes) {
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal_number = 1; signal_number < SIGRTMIN; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) sigaddset(&defaults, signal_number);
  }
  posix_spawnattr_setsigmask(attributes, &none);
  posix_spawnattr_setsigdefault(attributes, &defaults);
}

// Writes one number to the start report of a detached program.
void Report(int fd, int number) { (void)!::write(fd, &number, sizeof number); }

// In the detached program, between fork and exec: only calls that are safe
// after forking a process with other threads. Reports the program's pid, then
// the errno of a failure, which ends the process.
[[noreturn]] void ExecDetached(int report, const char* path, char* const argv[], char* const envp[],
                               const char* dir) {
  Report(report, ::getpid());
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < SIGRTMIN; ++signal_number) {
    if (signal_number != SIGKILL && signal_number != SIGSTOP) ::sigaction(signal_number, &default_action, nullptr);
  }
  const int null_fd = ::open("/dev/null", O_RDWR);
  bool ok = null_fd >= 0;
  for (int fd = STDIN_FILENO; ok && fd <= STDERR_FILENO; ++fd) ok = ::dup2(null_fd, fd) >= 0;
  // No descriptor of the daemon reaches the program; `report` closes on exec too.
  if (ok) ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  if (ok && dir != nullptr) ok = ::chdir(dir) == 0;
  if (ok) ::execve(path, argv, envp);
  Report(report, errno);
  ::_exit(127);
}

// Reads one number of a start report; nothing at its end.
std::optional<int> ReadReport(int fd) {
  int number = 0;
  ssize_t got;
  do {
    got = ::read(fd, &number, sizeof number);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof number)) return std::nullopt;
  return number;
}

}  // namespace

base::Result<pid_t> StartDetached(const Command& command) {
  if (CommandHasNul(command)) {
    return base::Fail(StartFailure(StartStage::kStart, "fork/exec " + command.program, EINVAL));
  }
  auto path = LookPath(command.program);
  if (!path) return base::Fail(path.error());
  if (auto checked = CheckDir(command); !checked) return base::Fail(checked.error());
  std::vector<std::string> argv_texts = {command.program};
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_texts = MergeEnvironment(CurrentEnvironment(), command.env);
  std::vector<char*> argv = PointerArray(argv_texts);
  std::vector<char*> envp = PointerArray(env_texts);
  const char* dir = command.dir.empty() ? nullptr : command.dir.c_str();
  // The program's pid and then, when it cannot run, the errno; closed by a successful exec.
  auto report = MakePipe();
  if (!report) return base::Fail(report.error());

  const pid_t middle = ::fork();
  if (middle < 0) return base::Fail(StartFailure(StartStage::kStart, "fork", errno));
  if (middle == 0) {
    // The middle process makes the new session and leaves at once, so the
    // program is nobody's child here and no daemon's group or session holds it.
    (void)report->read_end.Release();
    const int fd = report->write_end.get();
    const pid_t program = ::setsid() < 0 ? -1 : ::fork();
    if (program == 0) ExecDetached(fd, path->c_str(), argv.data(), envp.data(), dir);
    if (program < 0) Report(fd, -errno);
    ::_exit(program < 0 ? 127 : 0);
  }
  report->write_end.Reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  const std::optional<int> pid = ReadReport(report->read_end.get());
  if (!pid || *pid < 0) return base::Fail(StartFailure(StartStage::kStart, "fork", pid ? -*pid : ECHILD));
  if (std::optional<int> error_number = ReadReport(report->read_end.get())) {
    return base::Fail(StartFailure(StartStage::kStart, "fork/exec " + *path, *error_number));
  }
  return static_cast<pid_t>(*pid);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

int UniqueFd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const Command& command, bool pipe_stdout,
                                                                 ErrorOutput stderr_mode) {
  if (CommandHasNul(command)) {
    return base::Fail(StartFailure(StartStage::kStart, "fork/exec " + command.program, EINVAL));
  }
  auto path = LookPath(command.program);
  if (!path) return base::Fail(path.error());
  if (auto dir = CheckDir(command); !dir) return base::Fail(dir.error());

  Pipe out;
  Pipe err;
  if (pipe_stdout) {
    auto made = MakePipe();
    if (!made) return base::Fail(made.error());
    out = std::move(*made);
  } else if (stderr_mode == ErrorOutput::kMergeWithStdout) {
    stderr_mode = ErrorOutput::kDiscard;
  }
  if (stderr_mode == ErrorOutput::kCapture) {
    auto made = MakePipe();
    if (!made) return base::Fail(made.error());
    err = std::move(*made);
  }

  SpawnSetup setup;
  posix_spawn_file_actions_t* actions = setup.actions();
  posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (pipe_stdout) {
    posix_spawn_file_actions_adddup2(actions, out.write_end.get(), STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  switch (stderr_mode) {
    case ErrorOutput::kDiscard:
      posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
      break;
    case ErrorOutput::kCapture:
      posix_spawn_file_actions_adddup2(actions, err.write_end.get(), STDERR_FILENO);
      break;
    case ErrorOutput::kMergeWithStdout:
      posix_spawn_file_actions_adddup2(actions, out.write_end.get(), STDERR_FILENO);
      break;
  }
  // Descriptors that some library opened without close-on-exec stay behind too.
  posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
  if (!command.dir.empty()) posix_spawn_file_actions_addchdir_np(actions, command.dir.c_str());

  posix_spawnattr_t* attributes = setup.attributes();
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (command.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(attributes, 0);
  }
  posix_spawnattr_setflags(attributes, flags);
  ResetSignalsInChild(attributes);

  std::vector<std::string> argv_texts;
  argv_texts.reserve(command.args.size() + 1);
  argv_texts.push_back(command.program);
  argv_texts.insert(argv_texts.end(), command.args.begin(), command.args.end());
  std::vector<std::string> env_texts = MergeEnvironment(CurrentEnvironment(), command.env);
  std::vector<char*> argv = PointerArray(argv_texts);
  std::vector<char*> envp = PointerArray(env_texts);

  pid_t pid = 0;
  const int spawn_error = ::posix_spawn(&pid, path->c_str(), actions, attributes, argv.data(), envp.data());
  if (spawn_error != 0) return base::Fail(StartFailure(StartStage::kStart, "fork/exec " + *path, spawn_error));

  std::unique_ptr<ChildProcess> child(new ChildProcess(pid, command.own_process_group));
  // Without process descriptors (old kernels) the runner falls back to polling.
  child->pidfd_ = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  child->stdout_ = std::move(out.read_end);
  child->stderr_ = std::move(err.read_end);
  return child;
}

ChildProcess::~ChildProcess() {
  if (TryReap()) return;
  Kill(true);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

bool ChildProcess::Kill(bool include_leader) {
  std::lock_guard lock(mu_);
  if (reaped_) return false;
  if (own_group_) ::kill(-pid_, SIGKILL);
  if (!own_group_ || include_leader) ::kill(pid_, SIGKILL);
  return true;
}

bool ChildProcess::TryReap() {
  std::lock_guard lock(mu_);
  if (reaped_) return true;
  int status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == pid_) {
    reaped_ = true;
    wait_status_ = status;
  } else if (result < 0) {
    reaped_ = true;
    lost_ = true;
  }
  return reaped_;
}

}  // namespace platform
