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

}  // namespace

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
  if (!command.dir.empty()) {
    struct stat info;
    if (::stat(command.dir.c_str(), &info) != 0) {
      return base::Fail(StartFailure(StartStage::kStart, "chdir " + command.dir, errno));
    }
  }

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
