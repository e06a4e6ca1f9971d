// The registry of long-running operations (installs, removals, reinstalls,
// updates; in the system daemon also the OS upgrade, rollback and switch).
//
// A record lives from Begin until a while after its end (30 s by default).
// Signals go to the emitter after the registry's lock is released; the
// licence signal of a failure always precedes its completion signal.
//
// Each operation runs on a thread of its own, so the operations one user has
// in progress are bounded: the threads callers can make the daemon hold stay
// bounded too. The daemon's own operations (begun outside any call) are not
// counted; callers whose user is not known share one count.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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

inline const base::Error ErrTooManyOperations{"too many operations in progress"};

class Operations {
 public:
  using Work = std::function<base::Result<void>(std::stop_token)>;
  static constexpr std::chrono::seconds kDefaultRemovalDelay{30};
  // Operations of one user pending or running at once.
  static constexpr std::size_t kMaxInProgressPerUser = 64;

  // Both may be null: without an emitter the registry records but sends nothing.
  Operations(port::OperationEmitter* emitter, const base::Logger* logger,
             std::chrono::steady_clock::duration removal_delay = kDefaultRemovalDelay);
  // Waits for running work and idle callbacks (the daemons never destroy it).
  ~Operations();
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  // Registers a pending operation for the user of the current call
  // (base/call_context.h) and returns its new id; ErrTooManyOperations when
  // that user already has kMaxInProgressPerUser in progress. Sends nothing.
  base::Result<std::string> Begin(const storeapi::OperationType& type, const std::string& package_id,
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

  using UserKey = std::optional<uint32_t>;
  // Gives back the count of the user who began `id`, if one did; mu_ held.
  void EndInProgress(const std::string& id);

  mutable std::shared_mutex mu_;  // guards active_, owners_ and in_progress_
  std::map<std::string, storeapi::Operation> active_;
  std::map<std::string, UserKey> owners_;       // operations in progress begun in a call, by id
  std::map<UserKey, std::size_t> in_progress_;  // their count per user, none at zero

  std::mutex threads_mu_;  // guards threads_running_
  std::condition_variable threads_done_;
  int threads_running_ = 0;

  base::TimerQueue removals_;  // last: destroyed first, so no removal outlives the map
};

}  // namespace service
