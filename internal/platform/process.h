// Runs child processes for the backends: an argument vector and never a shell,
// standard input from /dev/null, no descriptor of the daemon leaking into the
// child, and cancellation through a std::stop_token.
//
// Cancellation kills the child with SIGKILL: its whole process group when the
// command asked for a group of its own, else the process alone. A child still
// running `kill_grace` later is killed once more, the process itself included;
// by default its output is then abandoned, so a process that left the group
// and still holds the output open cannot keep the caller waiting.
//
// At most kMaxConcurrentProcesses children run at once in the whole process
// (process_slots.h): a call beyond that waits on its own thread, in order,
// until a child ends; cancellation ends the wait at once with ErrCanceled,
// and a captured run's time-out counts the wait.
//
// The bus call the thread serves (base/call_context.h), if any, rules the run
// too: its share of the slots (an open call's, of its user's, of its
// member's), its time limit for tools (the wait included; "stopped at the time
// limit of ... for a tool run by an open call", which Is ErrDeadlineExceeded),
// and an open call's stop token, which fires when the caller leaves the bus,
// beside the token given.
// A guarded call's tools run to their end when their caller leaves.
//
// Errors come in two kinds that callers tell apart:
//   - the child ran and ended unsuccessfully: the error carries an ExitError
//     (err.As<ExitError>()), its text is "exit status N" or "signal: killed";
//   - the child never ran: the error carries a StartError, or is ErrCanceled
//     when the token was signalled before the start.
// A child that was cancelled or timed out and still ended successfully gives
// ErrCanceled or ErrDeadlineExceeded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors.h"
#include "pkg/base/error.h"

namespace platform {

inline constexpr std::chrono::milliseconds kKillGrace{5000};

struct Command {
  std::string program{};           // a name without "/" is looked up on PATH
  std::vector<std::string> args{};  // the arguments after the program name
  std::vector<std::string> env{};   // "NAME=value" additions; each replaces the variable of that name
  std::string dir{};                // working directory; empty keeps the daemon's
  bool own_process_group = false;  // the child leads a new process group; cancellation kills the group
};

// Payload of the error of a child that ran and did not exit with status 0.
struct ExitError {
  int exit_code = -1;   // the exit status, or -1 when a signal ended the child
  int signal = 0;       // the signal that ended the child, or 0
  std::string stderr_output{};  // what the child wrote to standard error, when it was captured apart
};

// Whether the child ran and ended unsuccessfully (as opposed to not running at all).
inline bool EndedUnsuccessfully(const base::Error& err) { return err.As<ExitError>() != nullptr; }

enum class StartStage {
  kSetup,  // pipes or /dev/null could not be opened
  kStart,  // program not found, working directory missing, exec refused
};

// Payload of the error of a child that could not be started.
struct StartError {
  StartStage stage = StartStage::kStart;
  int error_number = 0;  // errno of the failing call
};

enum class ErrorOutput {
  kDiscard,           // to /dev/null
  kCapture,           // collected apart from standard output
  kMergeWithStdout,   // into the same pipe as standard output, in the order written
};

struct StreamOptions {
  // Standard error joins the line stream; otherwise it is discarded.
  bool merge_stderr = true;
  // The longest line handed out, counted without its line feed. The first
  // longer line ends the line stream; the rest of the output is read and
  // dropped until the child closes it.
  std::size_t max_line_bytes = 65536;
  std::chrono::milliseconds kill_grace = kKillGrace;
  // After a cancellation, stop reading the output once kill_grace has passed.
  // Off: read until the output closes, however long that takes.
  bool abandon_output_after_grace = true;
  // Called on the calling thread once the child has started, before its first
  // line; never when it did not start (cancelled first, or failed to start).
  std::function<void()> on_start{};
};

using LineHandler = std::function<void(std::string_view line)>;

// Runs the command and hands each output line to `on_line` on the calling
// thread as soon as it is read (a carriage return before the line feed is
// dropped; a last line without a line feed counts). Returns when the output has
// ended and the child has been reaped.
base::Result<void> RunStreaming(const Command& command, const StreamOptions& options, const LineHandler& on_line,
                                std::stop_token stop);

struct CaptureOptions {
  bool capture_stdout = true;  // false: standard output goes to /dev/null
  ErrorOutput stderr_mode = ErrorOutput::kDiscard;
  // Zero: no limit. When it runs out, the child is killed as on cancellation.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds kill_grace = kKillGrace;
  bool abandon_output_after_grace = true;
};

struct CapturedOutput {
  std::string out{};  // standard output (with standard error when merged)
  std::string err{};  // standard error when captured apart
};

// Runs the command to its end and collects its output in memory. On an
// unsuccessful end the ExitError carries the standard error captured apart.
base::Result<CapturedOutput> RunCaptured(const Command& command, const CaptureOptions& options,
                                         std::stop_token stop);

// Runs the command with both outputs discarded; only how it ended matters.
base::Result<void> Run(const Command& command, std::stop_token stop);

// Runs the command and gives its standard output; standard error is discarded.
base::Result<std::string> Output(const Command& command, std::stop_token stop);

// Starts the command and leaves it to itself: a program that must outlive
// the daemon, such as an application the user asked for. It runs in a new
// session (and so a process group of its own) as the grandchild of a double
// fork, reparented away from the daemon at once, with standard input and
// outputs on /dev/null. It takes no slot of the child bound and nothing waits
// for it; the call returns the program's process id once it has been
// executed, or the reason it could not be (a StartError).
base::Result<pid_t> StartDetached(const Command& command);

// The path of an executable named `name` on PATH (a name with "/" is returned
// as it is). Fails with `exec: "name": executable file not found in $PATH`.
base::Result<std::string> LookPath(std::string_view name);

}  // namespace platform
