// SIGINT and SIGTERM for a daemon's main thread, and the end of the process.
#pragma once

#include <functional>
#include <memory>

namespace platform {

// Blocks SIGINT and SIGTERM for the calling thread and every thread started
// after it, so that only WaitForStopSignal receives them. Linux queues a
// blocked signal even when it was ignored at start (as in a background job of
// a non-interactive shell), so sigwait sees it all the same. Call first in main.
void BlockStopSignals();

// Waits until SIGINT or SIGTERM arrives; returns the signal number. The
// signals stay blocked, so one that comes during shutdown changes nothing.
int WaitForStopSignal();

// Ends the process at once with `status`, after the logs are out, without
// destroying anything that running operations may still use.
[[noreturn]] void ExitNow(int status);

// Takes SIGINT and SIGTERM on a thread of its own from its construction on, so
// that a daemon whose start-up waits (for a bus that does not answer, say)
// still stops when asked:
//
//   platform::BlockStopSignals();
//   ...
//   platform::StopSignalWatcher stop([&logger] { logger.Info("shutting down"); });
//   ...                        // start-up: a stop signal ends the process here
//   stop.WaitForStop();        // serving: the signal is returned, for an orderly shutdown
//
// A stop signal before WaitForStop runs `on_stop_while_starting` on the
// watching thread and ends the process with status 0 (ExitNow): start-up may
// be in the middle of building anything, and nothing built so far needs more.
// Only one signal is taken; later ones stay blocked and change nothing.
class StopSignalWatcher {
 public:
  explicit StopSignalWatcher(std::function<void()> on_stop_while_starting);
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  // Start-up is over: waits for a stop signal and returns its number. Call once.
  int WaitForStop();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform
