// How every `flatpak` command is built and run.
#include <cstdlib>

#include "internal/adapter/flatpak/adapter.h"
#include "pkg/base/text.h"

namespace flatpak {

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

std::string Adapter::scopeFlag() const { return scope_ == storeapi::kScopeSystem ? "--system" : "--user"; }

platform::Command Adapter::cmd(const Args& args) const {
  platform::Command command;
  command.program = options_.program;
  command.args.reserve(args.size() + 1);
  command.args.push_back(scopeFlag());
  command.args.insert(command.args.end(), args.begin(), args.end());
  return command;
}

base::Result<void> Adapter::runOperation(std::stop_token stop, const std::string& op_id, const Args& args) const {
  platform::Command command = cmd(args);
  command.own_process_group = true;

  platform::StreamOptions stream;
  stream.merge_stderr = true;
  stream.max_line_bytes = 65536;
  // After a cancellation the group is killed; a helper that left the group and
  // still holds the output open is given kill_grace, then the output is
  // abandoned so the operation ends.
  stream.kill_grace = options_.kill_grace;
  stream.abandon_output_after_grace = true;

  auto on_line = [&](std::string_view line) {
    if (emitter_ != nullptr) emitter_->EmitProgress(op_id, 0.0, std::string(base::TrimSpace(line)));
  };

  // A cancellation that came before the start is a failure to start.
  if (stop.stop_requested()) return base::Fail(base::Wrap("flatpak start", platform::ErrCanceled));

  auto ran = platform::RunStreaming(command, stream, on_line, stop);
  if (ran) return base::Ok();
  const base::Error& err = ran.error();
  if (const auto* start = err.As<platform::StartError>()) {
    return base::Fail(base::Wrap(start->stage == platform::StartStage::kSetup ? "flatpak stdout" : "flatpak start", err));
  }
  return base::Fail(base::Wrap("flatpak " + Join(args), err));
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

std::string Adapter::remoteFor(const std::string& id) const { return index_ ? index_->RemoteFor(id) : ""; }

std::string Adapter::tempDir() const {
  if (!options_.temp_dir.empty()) return options_.temp_dir;
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
  return "/tmp";
}

base::Result<std::string> Adapter::installationDir() const {
  if (!options_.installation_dir.empty()) return options_.installation_dir;
  return appstream::FlatpakBaseDir(scope_);
}

}  // namespace flatpak
