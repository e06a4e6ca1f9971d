/*
 * Starts a program with its output going to a pipe, reads the pipe until it closes or the time is
 * up, and then collects the exit status. On a timeout the program is killed before it is waited
 * for, and the output read so far is dropped in favour of an error. A program that exits with a
 * failure status is still a successful result here.
 */
#include "testing/command.h"

#include "testing/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testing_support {

base::Result<CommandResult> RunCommand(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                       std::chrono::milliseconds timeout) {
  if (argv.empty()) return base::Fail("run command: empty argument vector");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Fail("run command: pipe: " + ErrnoText(errno));
  auto spawned = SpawnTied({argv, env, fds[1], -1});
  if (!spawned) {
    ::close(fds[0]);
    ::close(fds[1]);
    return base::Fail(base::Wrap("run command", spawned.error()));
  }
  // The parent's copy of the write end is closed next; while it stayed open, the read below would
  // never see the end of the output.
  const pid_t pid = *spawned;
  ::close(fds[1]);

  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    // Worked out anew each round so that output does not extend the limit: with 1000 ms allowed
    // and data arriving after 400 ms, the next poll waits at most 600 ms.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    // The poll ran out of time; the next round finds nothing left and sets timed_out.
    if (r == 0) continue;
    if (r < 0) break;
    char chunk[4096];
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the last holder of the write end has closed it, including any children that
    // inherited it.
    if (n <= 0) break;
    result.output.append(chunk, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // The negative pid addresses the process group, so children of the program die too. This relies
  // on SpawnTied making the program the leader of its own group.
  if (timed_out) ::kill(-pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return base::Fail("run command: " + argv[0] + " timed out");
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // For example, a program ended by SIGKILL (9) gives 137.
    result.exit_code = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace testing_support
