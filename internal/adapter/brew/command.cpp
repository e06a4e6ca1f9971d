// How every Homebrew command is built and run.
#include <filesystem>
#include <mutex>

#include "internal/adapter/brew/adapter.h"
#include "internal/adapter/brew/arguments.h"
#include "pkg/base/text.h"

namespace brew {

namespace {

std::string Join(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

}  // namespace

Adapter::Adapter(storeapi::Scope scope, port::OperationEmitter* emitter, storeapi::BrewPolicy policy,
                 Options options)
    : scope_(std::move(scope)), emitter_(emitter), policy_(policy), options_(std::move(options)) {}

std::unique_ptr<Adapter> New(storeapi::Scope scope, port::OperationEmitter* emitter, storeapi::BrewPolicy policy,
                             Options options) {
  return std::make_unique<Adapter>(std::move(scope), emitter, policy, std::move(options));
}

void Adapter::SetPolicy(const storeapi::BrewPolicy& policy) {
  std::unique_lock lock(mu_);
  policy_ = policy;
}

storeapi::BrewPolicy Adapter::snapshotPolicy() const {
  std::shared_lock lock(mu_);
  return policy_;
}

bool Adapter::available() const {
  std::error_code ec;
  return std::filesystem::exists(options_.program, ec);
}

platform::Command Adapter::cmd(const Args& args) const {
  platform::Command command;
  command.program = options_.sudo;
  command.args = {"-H", "-u", kBrewUser};
  // sudo resets the environment, so the switches travel through `env`.
  const std::vector<std::string> switches = policyEnv(snapshotPolicy());
  if (!switches.empty()) {
    command.args.push_back("env");
    command.args.insert(command.args.end(), switches.begin(), switches.end());
  }
  command.args.push_back(options_.program);
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.dir = options_.home;
  return command;
}

base::Result<void> Adapter::runOperation(std::stop_token stop, const std::string& op_id, const Args& args) const {
  platform::Command command = cmd(args);
  command.own_process_group = true;

  // After a cancellation the whole group is killed, and the output is given up
  // 5 seconds later even when a process that left the group still holds it.
  platform::StreamOptions stream;
  stream.merge_stderr = true;
  stream.max_line_bytes = 65536;
  stream.abandon_output_after_grace = true;

  auto on_line = [&](std::string_view line) {
    if (emitter_ != nullptr) emitter_->EmitProgress(op_id, 0.0, std::string(base::TrimSpace(line)));
  };

  // A cancellation that came before the start is a failure to start.
  if (stop.stop_requested()) return base::Fail(base::Wrap("brew start", platform::ErrCanceled));

  auto ran = platform::RunStreaming(command, stream, on_line, stop);
  if (ran) return base::Ok();
  const base::Error& err = ran.error();
  if (const auto* start = err.As<platform::StartError>()) {
    return base::Fail(base::Wrap(start->stage == platform::StartStage::kSetup ? "brew stdout" : "brew start", err));
  }
  return base::Fail(base::Wrap("brew " + Join(args), err));
}

base::Result<std::string> Adapter::runCaptured(std::stop_token stop, const Args& args) const {
  platform::CaptureOptions capture;
  capture.capture_stdout = true;
  capture.stderr_mode = platform::ErrorOutput::kDiscard;
  auto out = platform::RunCaptured(cmd(args), capture, stop);
  if (!out) return base::Fail(out.error());
  return std::move(out->out);
}

base::Result<void> Adapter::runPlain(std::stop_token stop, const Args& args) const {
  return platform::Run(cmd(args), stop);
}

}  // namespace brew
