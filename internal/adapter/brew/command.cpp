// How every Homebrew command is built and run.
#include <filesystem>
#include <mutex>

#include "internal/adapter/brew/adapter.h"
#include "internal/adapter/brew/arguments.h"
#include "internal/platform/tool_operation.h"
#include "pkg/base/text.h"

namespace brew {

namespace {

std::string Join(const std::vector<std::string>& words) { return base::Join(words, " "); }

}  // namespace

Adapter::Adapter(storeapi::Scope scope, port::OperationEmitter* emitter, storeapi::BrewPolicy policy,
                 Options options)
    : scope_(std::move(scope)), emitter_(emitter), policy_(policy), options_(std::move(options)) {}

std::unique_ptr<Adapter> New(storeapi::Scope scope, port::OperationEmitter* emitter, storeapi::BrewPolicy policy,
                             Options options) {
  return std::make_unique<Adapter>(std::move(scope), emitter, policy, std::move(options));
}

// Takes effect with the next command built; one that cmd has already assembled keeps the switches
// it got.
void Adapter::SetPolicy(const storeapi::BrewPolicy& policy) {
  std::unique_lock lock(mu_);
  policy_ = policy;
}

// Returns a copy, so the caller works on one consistent set of flags after the lock is released.
storeapi::BrewPolicy Adapter::snapshotPolicy() const {
  std::shared_lock lock(mu_);
  return policy_;
}

bool Adapter::available() const {
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing.
  return std::filesystem::exists(options_.program, ec);
}

// With only NoAnalytics on, the arguments after the sudo program are: -H -u, the user, env, the
// path ban, HOMEBREW_NO_ANALYTICS=1, the brew program, then `args`. The assignments must stand
// before the program, because `env` takes the first word without "=" as the command to run.
platform::Command Adapter::cmd(const Args& args) const {
  platform::Command command;
  command.program = options_.sudo;
  command.args = {"-H", "-u", kBrewUser};
  // sudo resets the environment, so the switches travel through `env`.
  const std::vector<std::string> switches = policyEnv(snapshotPolicy());
  command.args.insert(command.args.end(), {"env", kForbidPackagesFromPaths});
  command.args.insert(command.args.end(), switches.begin(), switches.end());
  command.args.push_back(options_.program);
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.dir = options_.home;
  return command;
}

base::Result<void> Adapter::runOperation(std::stop_token stop, const std::string& op_id, const Args& args) const {
  // The joined text is for display and leaves out the sudo and env prefix; the command itself
  // keeps its arguments as separate words.
  const platform::ToolOperation operation{.tool = "brew", .shown_args = Join(args), .command = cmd(args)};
  // Captures `op_id` by reference, so the callback must not outlive this call. Lines carry no
  // percentage, hence the constant 0.0.
  auto on_line = [&](std::string_view line) {
    if (emitter_ != nullptr) emitter_->EmitProgress(op_id, 0.0, std::string(base::TrimSpace(line)));
  };
  return platform::RunToolOperation(operation, on_line, stop);
}

base::Result<std::string> Adapter::runCaptured(std::stop_token stop, const Args& args) const {
  return platform::Output(cmd(args), stop);
}

base::Result<void> Adapter::runPlain(std::stop_token stop, const Args& args) const {
  return platform::Run(cmd(args), stop);
}

}  // namespace brew
