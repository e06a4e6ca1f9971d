#include "internal/platform/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace platform {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStopSignal() {
  const sigset_t set = StopSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) == 0) return signal;
  }
}

void ExitNow(int status) {
  std::fflush(nullptr);  // the logger writes unbuffered; this covers anything else on stdio
  std::_Exit(status);
}

struct StopSignalWatcher::State {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  bool watching = false;  // false when the watching thread could not be started
  bool serving = false;
  int signal = 0;
};

StopSignalWatcher::StopSignalWatcher(std::function<void()> on_stop_while_starting)
    : state_(std::make_shared<State>()) {
  try {
    std::thread([state = state_, on_stop = std::move(on_stop_while_starting)] {
      const int signal = WaitForStopSignal();
      {
        std::lock_guard lock(state->mu);
        if (state->serving) {
          state->signal = signal;
          state->cv.notify_all();
          return;
        }
      }
      // Still starting: the process ends here, and a WaitForStop called
      // meanwhile waits for that end.
      if (on_stop) on_stop();
      ExitNow(0);
    }).detach();
    state_->watching = true;
  } catch (const std::system_error&) {
    // Then WaitForStop takes the signal itself, as a daemon did before it
    // reacted to one during start-up.
  }
}

int StopSignalWatcher::WaitForStop() {
  std::unique_lock lock(state_->mu);
  if (!state_->watching) {
    lock.unlock();
    return WaitForStopSignal();
  }
  state_->serving = true;
  state_->cv.wait(lock, [this] { return state_->signal != 0; });
  return state_->signal;
}

}  // namespace platform
