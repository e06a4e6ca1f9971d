#include "internal/platform/tool_operation.h"

namespace platform {

base::Result<void> RunToolOperation(const ToolOperation& operation, const LineHandler& on_line,
                                    std::stop_token stop) {
  const std::string& tool = operation.tool;
  if (stop.stop_requested()) return base::Fail(base::Wrap(tool + " start", ErrCanceled));

  Command command = operation.command;
  command.own_process_group = true;

  // After a cancellation the group is killed; a helper that left the group and
  // still holds the output open is given kill_grace, then the output is
  // abandoned so the operation ends.
  StreamOptions stream;
  stream.merge_stderr = true;
  stream.max_line_bytes = operation.max_line_bytes;
  stream.kill_grace = operation.kill_grace;
  stream.abandon_output_after_grace = true;

  auto ran = RunStreaming(command, stream, on_line, stop);
  if (ran) return base::Ok();
  const base::Error& err = ran.error();
  if (const auto* start = err.As<StartError>()) {
    return base::Fail(base::Wrap(tool + (start->stage == StartStage::kSetup ? " stdout" : " start"), err));
  }
  return base::Fail(base::Wrap(tool + " " + operation.shown_args, err));
}

}  // namespace platform
