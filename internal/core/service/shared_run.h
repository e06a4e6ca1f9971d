// Lets concurrent callers of one job share a single run of it. A caller that
// arrives while a run is going joins it, waits for its end and gets its
// result; the first caller after a run has ended starts a new one. Every
// caller is answered.
//
// The run goes on while any caller still waits for it: a caller that gives
// up (its stop token is signalled) leaves at once, and only when the last one
// has left is the run's own stop token signalled. The job runs as the
// daemon's own work, outside the call of whoever started it (call_context.h),
// so it must hand the stop token it gets to everything it starts.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "pkg/base/error.h"

namespace service {

class SharedRun {
 public:
  using Job = std::function<base::Result<void>(std::stop_token)>;

  // Runs `job` on this thread, or waits for the run in progress; returns the
  // run's result (an error when the job threw), or an error when `stop` was
  // signalled before the run ended.
  base::Result<void> Join(std::stop_token stop, const Job& job);

  // How many callers the run in progress has; 0 without one.
  std::size_t Callers() const;

 private:
  struct Run {
    std::stop_source stop;
    std::size_t callers = 0;  // callers that still wait for this run
    bool done = false;
    base::Result<void> result;
  };

  // Takes one caller off `run` unless it has left already (`left`) or the run has ended.
  void Leave(const std::shared_ptr<Run>& run, bool& left);

  mutable std::mutex mu_;  // guards current_ and every Run's fields but `stop`
  std::condition_variable_any ended_;
  std::shared_ptr<Run> current_;
};

}  // namespace service
