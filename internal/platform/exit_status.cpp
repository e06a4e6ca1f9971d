/*
 * Turns a wait status into text: the wait macros decide how the child ended, and signal numbers
 * are looked up in a fixed table.
 */
#include "internal/platform/exit_status.h"

#include <sys/wait.h>

#include <csignal>
#include <utility>

namespace platform {
namespace {

// Keyed by the signal macros because the numbers behind some of them differ between architectures.
constexpr std::pair<int, const char*> kSignalNames[] = {
    {SIGHUP, "hangup"},
    {SIGINT, "interrupt"},
    {SIGQUIT, "quit"},
    {SIGILL, "illegal instruction"},
    {SIGTRAP, "trace/breakpoint trap"},
    {SIGABRT, "aborted"},
    {SIGBUS, "bus error"},
    {SIGFPE, "floating point exception"},
    {SIGKILL, "killed"},
    {SIGUSR1, "user defined signal 1"},
    {SIGSEGV, "segmentation fault"},
    {SIGUSR2, "user defined signal 2"},
    {SIGPIPE, "broken pipe"},
    {SIGALRM, "alarm clock"},
    {SIGTERM, "terminated"},
    {SIGSTKFLT, "stack fault"},
    {SIGCHLD, "child exited"},
    {SIGCONT, "continued"},
    {SIGSTOP, "stopped (signal)"},
    {SIGTSTP, "stopped"},
    {SIGTTIN, "stopped (tty input)"},
    {SIGTTOU, "stopped (tty output)"},
    {SIGURG, "urgent I/O condition"},
    {SIGXCPU, "CPU time limit exceeded"},
    {SIGXFSZ, "file size limit exceeded"},
    {SIGVTALRM, "virtual timer expired"},
    {SIGPROF, "profiling timer expired"},
    {SIGWINCH, "window changed"},
    {SIGIO, "I/O possible"},
    {SIGPWR, "power failure"},
    {SIGSYS, "bad system call"},
};

}  // namespace

std::string SignalName(int signal_number) {
  for (const auto& [number, name] : kSignalNames) {
    if (number == signal_number) return name;
  }
  // Reached for numbers without a row, such as the real-time signals.
  return "signal " + std::to_string(signal_number);
}

std::string ExitText(int wait_status) {
  // WEXITSTATUS has a meaning only once WIFEXITED holds. Status 0x0100 gives "exit status 1".
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    std::string text = "signal: " + SignalName(WTERMSIG(wait_status));
    // The core flag is defined only for a child ended by a signal. On Linux, 0x8b is signal 11
    // plus the flag 0x80.
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  if (WIFSTOPPED(wait_status)) return "stop signal: " + SignalName(WSTOPSIG(wait_status));
  // A continued child lands here: Linux reports it as 0xffff, which gives "exit status unknown
  // (65535)".
  return "exit status unknown (" + std::to_string(wait_status) + ")";
}

}  // namespace platform
