// How every `flatpak` command is built and run.
#include <cstdlib>

#include "internal/adapter/flatpak/adapter.h"
#include "internal/platform/tool_operation.h"
#include "pkg/base/text.h"

namespace flatpak {

namespace {

// Only for the text shown to people; the process gets its arguments as separate strings, so a
// blank inside one does not split it.
std::string Join(const std::vector<std::string>& words) { return base::Join(words, " "); }

}  // namespace

// Any scope other than the system one falls back to the user installation.
std::string Adapter::scopeFlag() const { return scope_ == storeapi::kScopeSystem ? "--system" : "--user"; }

platform::Command Adapter::cmd(const Args& args) const {
  platform::Command command;
  command.program = options_.program;
  command.args.reserve(args.size() + 1);
  // The flag goes before the subcommand, as in "flatpak --user info -- ID", so callers pass their
  // arguments without it.
  command.args.push_back(scopeFlag());
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

base::Result<void> Adapter::runOperation(std::stop_token stop, const std::string& op_id, const Args& args) const {
  platform::ToolOperation operation{.tool = "flatpak", .shown_args = Join(args), .command = cmd(args)};
  operation.kill_grace = options_.kill_grace;
  // Holds its captures by reference, so it must not be called after this method returns. The
  // fraction stays 0.0 and only the text changes; without an emitter the lines are dropped and the
  // command still runs.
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

std::string Adapter::remoteFor(const std::string& id) const { return index_ ? index_->RemoteFor(id) : ""; }

std::string Adapter::tempDir() const {
  if (!options_.temp_dir.empty()) return options_.temp_dir;
  const char* tmpdir = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as not set.
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

base::Result<std::string> Adapter::installationDir() const {
  if (!options_.installation_dir.empty()) return options_.installation_dir;
  return appstream::FlatpakBaseDir(scope_);
}

}  // namespace flatpak
