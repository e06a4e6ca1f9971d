#include "internal/platform/process.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "internal/platform/child_process.h"
#include "internal/platform/exit_status.h"
#include "internal/platform/line_splitter.h"
#include "internal/platform/process_slots.h"
#include "pkg/base/call_context.h"
#include "pkg/base/quote.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;
using ChunkHandler = std::function<void(std::string_view chunk)>;

struct Supervision {
  std::chrono::milliseconds timeout{0};  // zero: none
  std::chrono::milliseconds kill_grace = kKillGrace;
  bool abandon_output_after_grace = true;
};

struct Outcome {
  int wait_status = 0;
  bool lost = false;          // the status was taken by someone else
  bool canceled = false;      // the stop token fired before the run was over
  bool timed_out = false;     // the time-out ran out before the run was over
  bool output_ended = true;   // standard output was read to its end
};

// Waits on the child's output pipes, its exit, the cancellation and the
// timers, all on the calling thread. The cancellation callback kills at once
// (from whichever thread signals the token) and wakes this loop, which then
// owns the grace timer.
Outcome Supervise(ChildProcess& child, const Supervision& rules, const ChunkHandler& on_stdout,
                  const ChunkHandler& on_stderr, std::stop_token stop) {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::atomic<bool> canceled{false};
  Outcome outcome;

  std::stop_callback on_stop(stop, [&] {
    child.Kill(false);
    canceled.store(true);
    if (wake.valid()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t ignored = ::write(wake.get(), &one, sizeof one);
    }
  });

  const bool has_deadline = rules.timeout.count() > 0;
  const Clock::time_point deadline = Clock::now() + rules.timeout;
  std::optional<Clock::time_point> killed_at;
  bool killed_again = false;
  std::array<char, 65536> buffer;

  // Reads once from a ready pipe; closes it at its end or on an error.
  auto drain = [&](int fd, const ChunkHandler& handler, bool is_stdout) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      if (handler) handler(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      return;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (n < 0 && is_stdout) outcome.output_ended = false;
    if (is_stdout) {
      child.CloseStdout();
    } else {
      child.CloseStderr();
    }
  };

  while (true) {
    const bool reaped = child.TryReap();
    if (reaped && child.stdout_fd() < 0 && child.stderr_fd() < 0) break;

    const auto now = Clock::now();
    if (canceled.load() && !killed_at) killed_at = now;
    if (has_deadline && !killed_at && now >= deadline) {
      child.Kill(false);
      outcome.timed_out = true;
      killed_at = now;
    }
    if (killed_at && !killed_again && now >= *killed_at + rules.kill_grace) {
      killed_again = true;
      child.Kill(true);
      if (rules.abandon_output_after_grace) {
        if (child.stdout_fd() >= 0) outcome.output_ended = false;
        child.CloseStdout();
        child.CloseStderr();
        continue;
      }
    }

    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    auto watch = [&](int fd) -> int {
      if (fd < 0) return -1;
      fds[count] = pollfd{fd, POLLIN, 0};
      return static_cast<int>(count++);
    };
    const int out_slot = watch(child.stdout_fd());
    const int err_slot = watch(child.stderr_fd());
    if (!reaped) watch(child.exit_fd());  // its readiness is picked up by TryReap above
    const int wake_slot = killed_at ? -1 : watch(wake.get());

    auto until = [&](Clock::time_point when) {
      return std::max<std::int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(when - now).count());
    };
    std::int64_t wait_ms = -1;
    auto at_most = [&](std::int64_t ms) { wait_ms = wait_ms < 0 ? ms : std::min(wait_ms, ms); };
    if (has_deadline && !killed_at) at_most(until(deadline));
    if (killed_at && !killed_again) at_most(until(*killed_at + rules.kill_grace));
    if (!reaped && child.exit_fd() < 0) at_most(20);  // no process descriptor: poll for the exit
    if (!wake.valid() && !killed_at) at_most(50);     // no wake-up descriptor: poll for the cancellation

    if (::poll(fds.data(), count, static_cast<int>(std::min<std::int64_t>(wait_ms, 1 << 30))) < 0) continue;

    if (wake_slot >= 0 && fds[wake_slot].revents != 0) {
      std::uint64_t value;
      [[maybe_unused]] ssize_t ignored = ::read(wake.get(), &value, sizeof value);
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0) drain(child.stdout_fd(), on_stdout, true);
    if (err_slot >= 0 && fds[err_slot].revents != 0) drain(child.stderr_fd(), on_stderr, false);
  }

  outcome.wait_status = child.wait_status();
  outcome.lost = child.lost();
  outcome.canceled = canceled.load();
  return outcome;
}

base::Result<void> Conclude(const Outcome& outcome, std::string stderr_output) {
  if (outcome.lost) return base::Fail("wait: no child processes");
  const int status = outcome.wait_status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (outcome.canceled) return base::Fail(ErrCanceled);
    if (outcome.timed_out) return base::Fail(ErrDeadlineExceeded);
    return base::Ok();
  }
  ExitError details;
  if (WIFEXITED(status)) details.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) details.signal = WTERMSIG(status);
  details.stderr_output = std::move(stderr_output);
  return base::Fail(base::Error::WithPayload(ExitText(status), std::move(details)));
}

// What the call this thread serves asks of a run: its share of slots, its
// time limit for tools, and, for an open call, its own stop (the caller left
// the bus); a guarded call's tools run to their end.
struct CallRules {
  SlotClaim claim;
  std::chrono::milliseconds limit{0};  // zero: none
  std::stop_token stop;
};

CallRules RulesOfCurrentCall() {
  const base::CallContext* call = base::CurrentCall();
  if (call == nullptr) return {};
  return {SlotClaim{call->access == base::CallAccess::kOpen, call->uid, call->member}, call->tool_time_limit,
          base::OpenCallStop()};
}

// A stop token that fires when either of two does.
class JoinedStop {
 public:
  JoinedStop(std::stop_token a, std::stop_token b) : on_a_(std::move(a), Fire{&source_}), on_b_(std::move(b), Fire{&source_}) {}
  std::stop_token Token() const { return source_.get_token(); }

 private:
  struct Fire {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Fire> on_a_;
  std::stop_callback<Fire> on_b_;
};

std::string LimitText(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 60000 == 0) return std::to_string(ms / 60000) + (ms == 60000 ? " minute" : " minutes");
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms) + " ms";
}

// The run was stopped at the call's time limit; still ErrDeadlineExceeded to Is().
base::Error CallLimitReached(std::chrono::milliseconds limit) {
  return base::Error::WithCause("stopped at the time limit of " + LimitText(limit) + " for a tool run by an open call",
                                ErrDeadlineExceeded);
}

// The earlier of the run's own time-out and the call's limit, both counted from now.
struct Deadline {
  std::optional<Clock::time_point> at;
  bool is_call_limit = false;  // the call's limit is the earlier
};

Deadline DeadlineOf(std::chrono::milliseconds own_timeout, std::chrono::milliseconds call_limit) {
  const auto now = Clock::now();
  Deadline d;
  if (own_timeout.count() > 0) d.at = now + own_timeout;
  if (call_limit.count() > 0 && (!d.at || now + call_limit < *d.at)) d = {now + call_limit, true};
  return d;
}

// Waits for a free process slot; the error when none came in time.
base::Result<void> WaitForSlot(std::stop_token stop, const Deadline& deadline, const CallRules& rules) {
  switch (ProcessSlots::Shared().Acquire(stop, deadline.at, rules.claim)) {
    case ProcessSlots::Outcome::kAcquired:
      return base::Ok();
    case ProcessSlots::Outcome::kCanceled:
      return base::Fail(ErrCanceled);
    case ProcessSlots::Outcome::kTimedOut:
      break;
  }
  return base::Fail(deadline.is_call_limit ? CallLimitReached(rules.limit) : ErrDeadlineExceeded);
}

std::chrono::milliseconds Remaining(const Deadline& deadline) {
  if (!deadline.at) return std::chrono::milliseconds(0);
  return std::max(std::chrono::milliseconds(1),
                  std::chrono::ceil<std::chrono::milliseconds>(*deadline.at - Clock::now()));
}

bool IsExecutableFile(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111) != 0;
}

}  // namespace

base::Result<std::string> LookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* search_path = std::getenv("PATH");
  std::string_view dirs = search_path != nullptr ? search_path : "";
  while (!name.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // Relative entries (an empty one means the working directory) are skipped:
    // what they find depends on where the daemon happens to stand.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      candidate.append("/").append(name);
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return base::Fail(base::Error::WithPayload("exec: " + base::Quote(name) + ": executable file not found in $PATH",
                                             StartError{StartStage::kStart, ENOENT}));
}

base::Result<void> RunStreaming(const Command& command, const StreamOptions& options, const LineHandler& on_line,
                                std::stop_token caller_stop) {
  const CallRules call = RulesOfCurrentCall();
  const JoinedStop joined(std::move(caller_stop), call.stop);
  const std::stop_token stop = joined.Token();
  if (stop.stop_requested()) return base::Fail(ErrCanceled);
  const Deadline deadline = DeadlineOf(std::chrono::milliseconds(0), call.limit);
  if (auto slot = WaitForSlot(stop, deadline, call); !slot) return slot;
  const ProcessSlot slot(ProcessSlots::Shared(), call.claim);
  const ErrorOutput stderr_mode = options.merge_stderr ? ErrorOutput::kMergeWithStdout : ErrorOutput::kDiscard;
  auto child = ChildProcess::Start(command, true, stderr_mode);
  if (!child) return base::Fail(child.error());
  if (options.on_start) options.on_start();

  LineSplitter splitter(options.max_line_bytes, on_line);
  const Supervision rules{Remaining(deadline), options.kill_grace, options.abandon_output_after_grace};
  const Outcome outcome = Supervise(
      **child, rules, [&](std::string_view chunk) { splitter.Feed(chunk); }, nullptr, stop);
  if (outcome.output_ended) splitter.Finish();
  if (outcome.timed_out) return base::Fail(CallLimitReached(call.limit));
  return Conclude(outcome, "");
}

base::Result<CapturedOutput> RunCaptured(const Command& command, const CaptureOptions& options,
                                         std::stop_token caller_stop) {
  const CallRules call = RulesOfCurrentCall();
  const JoinedStop joined(std::move(caller_stop), call.stop);
  const std::stop_token stop = joined.Token();
  if (stop.stop_requested()) return base::Fail(ErrCanceled);
  // The time-out covers the wait for a process slot too.
  const Deadline deadline = DeadlineOf(options.timeout, call.limit);
  if (auto slot = WaitForSlot(stop, deadline, call); !slot) return base::Fail(slot.error());
  const ProcessSlot slot(ProcessSlots::Shared(), call.claim);
  auto child = ChildProcess::Start(command, options.capture_stdout, options.stderr_mode);
  if (!child) return base::Fail(child.error());

  CapturedOutput captured;
  const Supervision rules{Remaining(deadline), options.kill_grace, options.abandon_output_after_grace};
  const Outcome outcome = Supervise(
      **child, rules, [&](std::string_view chunk) { captured.out.append(chunk); },
      [&](std::string_view chunk) { captured.err.append(chunk); }, stop);
  if (outcome.timed_out && deadline.is_call_limit) return base::Fail(CallLimitReached(call.limit));
  auto concluded = Conclude(outcome, captured.err);
  if (!concluded) return base::Fail(concluded.error());
  return captured;
}

base::Result<void> Run(const Command& command, std::stop_token stop) {
  CaptureOptions options;
  options.capture_stdout = false;
  options.stderr_mode = ErrorOutput::kDiscard;
  auto result = RunCaptured(command, options, std::move(stop));
  if (!result) return base::Fail(result.error());
  return base::Ok();
}

base::Result<std::string> Output(const Command& command, std::stop_token stop) {
  auto result = RunCaptured(command, CaptureOptions{}, std::move(stop));
  if (!result) return base::Fail(result.error());
  return std::move(result->out);
}

}  // namespace platform
