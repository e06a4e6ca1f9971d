#include "testing/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "internal/platform/environment.h"

namespace testing_support {

std::string ErrnoText(int e) { return std::error_code(e, std::generic_category()).message(); }

base::Result<pid_t> SpawnTied(const TiedChild& child) {
  if (child.argv.empty()) return base::Fail("spawn: empty argument vector");
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls until exec.
  std::vector<std::string> argv = child.argv;
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env = platform::MergeEnvironment(platform::CurrentEnvironment(), child.env_adds);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail("spawn " + child.argv[0] + ": fork: " + ErrnoText(errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in < 0) ::_exit(127);
    ::dup2(in, 0);
    if (child.output_fd >= 0) {
      ::dup2(child.output_fd, 1);
      ::dup2(child.output_fd, 2);
    }
    if (child.fd3 >= 0) ::dup2(child.fd3, 3);  // dup2 clears FD_CLOEXEC on the copy
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from the parent, so the group exists before anyone signals it
  return pid;
}

}  // namespace testing_support
