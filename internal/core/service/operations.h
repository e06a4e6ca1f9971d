// The registry of long-running operations (installs, removals, reinstalls,
// updates; in the system daemon also the OS upgrade, rollback and switch).
//
// A record lives from Begin until a while after its end (30 s by default).
// Signals go to the emitter after the registry's lock is released; the
// licence signal of a failure always precedes its completion signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/port/emitter.h"
#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/base/timer_queue.h"
#include "pkg/storeapi/records.h"

namespace service {

class Operations {
 public:
  using Work = std::function<base::Result<void>(std::stop_token)>;
  static constexpr std::chrono::seconds kDefaultRemovalDelay{30};

  // Both may be null: without an emitter the registry records but sends nothing.
  Operations(port::OperationEmitter* emitter, const base::Logger* logger,
             std::chrono::steady_clock::duration removal_delay = kDefaultRemovalDelay);
  // Waits for running work and idle callbacks (the daemons never destroy it).
  ~Operations();
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  // Registers a pending operation and returns its new id. Sends nothing.
  std::string Begin(const storeapi::OperationType& type, const std::string& package_id,
                    const storeapi::Backend& backend, const storeapi::Scope& scope);

  // Runs `work` on a thread of its own, then completes the operation with its
  // result. Work that throws completes as a failure with the exception's text.
  void Run(std::stop_token stop, const std::string& id, Work work);

  // Records progress (an active record becomes "running") and sends it.
  void Progress(const std::string& id, double fraction, const std::string& message);

  // Ends the operation: records the outcome, logs and signals it, arms the
  // removal timer and starts the idle work when nothing is active any more.
  void Complete(const std::string& id, const std::optional<base::Error>& error);

  // Copies of the pending and running records; empty when none is active.
  std::vector<storeapi::Operation> ListActive() const;
  bool HasActive(const storeapi::OperationType& type) const;
  std::optional<storeapi::Operation> Get(const std::string& id) const;

  // Sets the idle work; call before any operation can begin.
  void OnIdle(std::function<void()> idle);

 private:
  bool AnyInFlight() const;
  // Starts fn on a detached thread counted in threads_running_; false when
  // no thread could be started.
  bool Spawn(std::function<void()> fn);
  void LogThreadFailure(std::string_view what) const;

  port::OperationEmitter* const emitter_;
  const base::Logger* const logger_;
  const std::chrono::steady_clock::duration removal_delay_;
  std::function<void()> idle_;

  mutable std::shared_mutex mu_;  // guards active_
  std::map<std::string, storeapi::Operation> active_;

  std::mutex threads_mu_;  // guards threads_running_
  std::condition_variable threads_done_;
  int threads_running_ = 0;

  base::TimerQueue removals_;  // last: destroyed first, so no removal outlives the map
};

}  // namespace service
