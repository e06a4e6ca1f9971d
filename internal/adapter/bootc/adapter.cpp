/*
 * Runs the bootc program and turns its output into status values, progress reports and errors. The
 * queries capture the output whole and decode it, while the changing commands go through
 * RunStreaming, which reports each non-blank line and remembers the last few for the error text.
 * Rollback and CheckUpgrade build on Status, so a status failure ends them too. The adapter holds
 * no state that changes between calls.
 */
#include "internal/adapter/bootc/adapter.h"

#include <deque>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/adapter/bootc/status.h"
#include "internal/core/port/errors.h"
#include "internal/platform/process.h"
#include "pkg/base/text.h"

namespace bootc {

namespace {

constexpr double kStartFraction = 0.05;
constexpr double kFractionStep = 0.05;
constexpr double kFractionCeiling = 0.9;
constexpr std::size_t kTailLines = 5;
constexpr std::size_t kMaxLineBytes = 65536;

// The error of a failed run under `label`: bootc's own standard error when it
// exited non-zero and said something there, else the runner's text.
base::Error RunError(const std::string& label, const base::Error& err) {
  // Standard error replaces the runner's text only for a positive exit code. If it is blank, or
  // was merged into the output, the wrapped runner error is used, such as "bootc status: exit
  // status 3".
  if (const auto* exit = err.As<platform::ExitError>(); exit != nullptr && exit->exit_code > 0) {
    std::string said(base::TrimSpace(exit->stderr_output));
    if (!said.empty()) return base::Error(label + ": " + said);
  }
  return base::Wrap(label, err);
}

// The last lines of a command's output.
class Tail {
 public:
  void Append(std::string line) {
    lines_.push_back(std::move(line));
    // Dropping the oldest line after each append keeps at most kTailLines of them, however long
    // the output is.
    if (lines_.size() > kTailLines) lines_.pop_front();
  }
  bool Empty() const { return lines_.empty(); }
  std::string Text() const { return base::Join({lines_.begin(), lines_.end()}, "; "); }

 private:
  std::deque<std::string> lines_;
};

}  // namespace

Adapter::Adapter(port::OperationEmitter* emitter, std::string program)
    : emitter_(emitter), program_(std::move(program)) {}

std::unique_ptr<Adapter> New(port::OperationEmitter* emitter) { return std::make_unique<Adapter>(emitter); }

base::Result<storeapi::OSStatus> Adapter::Status(std::stop_token stop) {
  // Standard error is captured apart from the JSON, so warnings cannot spoil the decoding and
  // RunError can still quote them.
  platform::CaptureOptions options{.stderr_mode = platform::ErrorOutput::kCapture};
  auto run = platform::RunCaptured({.program = program_, .args = {"status", "--format=json"}}, options, stop);
  if (!run) return base::Fail(RunError("bootc status", run.error()));
  return DecodeStatus(run->out);
}

base::Result<storeapi::OSStatus> Adapter::CheckUpgrade(std::stop_token stop) {
  // Merged so that the search below finds the phrase on either stream.
  platform::CaptureOptions options{.stderr_mode = platform::ErrorOutput::kMergeWithStdout};
  auto check = platform::RunCaptured({.program = program_, .args = {"upgrade", "--check"}}, options, stop);
  if (!check) return base::Fail(RunError("bootc upgrade --check", check.error()));
  base::Result<storeapi::OSStatus> status = Status(stop);
  if (!status) return status;
  // bootc may know of an update before its status caches it.
  if (!status->UpdateAvailable && check->out.find("Update available") != std::string::npos) {
    // Only the flag is raised; AvailableVersion stays as Status left it, which is empty without a
    // cached update.
    status->UpdateAvailable = true;
  }
  return status;
}

base::Result<void> Adapter::Upgrade(std::stop_token stop, const std::string& op_id) {
  return RunStreaming(stop, op_id, "staging upgrade", {"upgrade"});
}

base::Result<void> Adapter::Switch(std::stop_token stop, const std::string& op_id, const std::string& target) {
  if (target.empty()) return base::Fail("bootc switch: empty target ref");
  return RunStreaming(stop, op_id, "switching channel", {"switch", target});
}

base::Result<void> Adapter::Rollback(std::stop_token stop, const std::string& op_id) {
  // Reading the status first lets an absent rollback deployment fail with its own error before any
  // changing command runs.
  base::Result<storeapi::OSStatus> status = Status(stop);
  if (!status) return base::Fail(status.error());
  if (!status->Rollback) return base::Fail(port::ErrNoRollbackDeployment);
  return RunStreaming(stop, op_id, "rolling back", {"rollback"});
}

bool Adapter::Available(std::stop_token stop) {
  if (!platform::LookPath(program_)) return false;
  // Only the success of the run counts; the JSON is not decoded.
  return platform::Run({.program = program_, .args = {"status", "--format=json"}}, stop).has_value();
}

// Every line is reported before the result: the runner hands the lines over
// on this thread and returns only once the output has ended and bootc has been
// reaped, so no pipe is ever closed under a reader.
base::Result<void> Adapter::RunStreaming(std::stop_token stop, const std::string& op_id, const std::string& label,
                                         const std::vector<std::string>& args) {
  const std::string command_line = base::Join(args, " ");
  // Looked up before the run, so an absent program fails without a progress report.
  if (auto found = platform::LookPath(program_); !found) {
    return base::Fail(base::Wrap("start bootc " + command_line, found.error()));
  }

  // Set by on_start; it decides below whether a failure is worded as "start bootc ..." or "bootc
  // ...".
  bool started = false;
  double fraction = kStartFraction;
  Tail tail;
  auto on_line = [&](std::string_view raw) {
    std::string line(base::TrimSpace(raw));
    if (line.empty()) return;
    tail.Append(line);
    // Raised before the report, so the first line shows 0.10 and the 17th about 0.9; later lines
    // are still reported but leave the fraction there.
    if (fraction < kFractionCeiling) fraction += kFractionStep;
    Report(op_id, fraction, line);
  };
  platform::StreamOptions options{.merge_stderr = true,
                                  .max_line_bytes = kMaxLineBytes,
                                  .on_start = [&] {
                                    started = true;
                                    Report(op_id, kStartFraction, label);
                                  }};
  base::Result<void> run = platform::RunStreaming({.program = program_, .args = args}, options, on_line, stop);
  if (run) return base::Ok();
  // Never started: refused, or cancelled before or while it waited its turn.
  if (!started) return base::Fail(base::Wrap("start bootc " + command_line, run.error()));
  // The remembered lines take precedence over the exit status, also when the process was stopped
  // after printing something.
  if (!tail.Empty()) return base::Fail("bootc " + command_line + ": " + tail.Text());
  // Nothing but blank output: the runner's own text is left to explain the failure.
  return base::Fail(RunError("bootc " + command_line, run.error()));
}

void Adapter::Report(const std::string& op_id, double fraction, const std::string& message) const {
  // Without an emitter the commands run just the same, only unreported.
  if (emitter_ != nullptr) emitter_->EmitProgress(op_id, fraction, message);
}

}  // namespace bootc
