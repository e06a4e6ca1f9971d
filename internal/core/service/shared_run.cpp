#include "internal/core/service/shared_run.h"

#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/call_context.h"
#include "pkg/base/catching.h"

namespace service {

namespace {

// The run serves every caller that waits for it, so it is the daemon's own
// work: no caller's user, share of tool slots, time limit or departure applies
// to it, only the run's own stop, which the job passes to its tools. Whatever
// the job throws becomes the run's error, so the run always ends and every
// waiter is answered.
base::Result<void> RunAsDaemonWork(const SharedRun::Job& job, std::stop_token run_stop) {
  const base::CallScope daemon_work(nullptr);
  base::Result<void> result = base::Ok();
  base::RunCatching([&] { result = job(run_stop); },
                    [&](std::string_view what) { result = base::Fail("run failed: " + std::string(what)); });
  return result;
}

}  // namespace

base::Result<void> SharedRun::Join(std::stop_token stop, const Job& job) {
  std::unique_lock lock(mu_);
  std::shared_ptr<Run> run = current_;
  const bool runs_it = run == nullptr;
  if (runs_it) run = current_ = std::make_shared<Run>();
  ++run->callers;
  lock.unlock();

  bool left = false;  // whether this caller has left the run; under mu_
  {
    std::stop_callback leave(stop, [this, &run, &left] { Leave(run, left); });
    if (runs_it) {
      base::Result<void> result = RunAsDaemonWork(job, run->stop.get_token());
      lock.lock();
      run->result = std::move(result);
      run->done = true;
      if (current_ == run) current_.reset();
      lock.unlock();
      ended_.notify_all();
    } else {
      lock.lock();
      ended_.wait(lock, stop, [&run] { return run->done; });
      lock.unlock();
    }
  }
  // A waiter woken by its stop may have destroyed the callback before it ran.
  if (stop.stop_requested()) Leave(run, left);
  std::lock_guard guard(mu_);
  if (!run->done) return base::Fail("canceled while waiting for the run in progress");
  return run->result;
}

std::size_t SharedRun::Callers() const {
  std::lock_guard lock(mu_);
  return current_ ? current_->callers : 0;
}

// The last caller to leave cancels the run and lets the next caller start
// afresh instead of joining a run that nobody waits for.
void SharedRun::Leave(const std::shared_ptr<Run>& run, bool& left) {
  bool last = false;
  {
    std::lock_guard lock(mu_);
    if (run->done || left) return;
    left = true;
    last = --run->callers == 0;
    if (last && current_ == run) current_.reset();
  }
  ended_.notify_all();
  if (last) run->stop.request_stop();  // outside the lock: the job's own callbacks run here
}

}  // namespace service
