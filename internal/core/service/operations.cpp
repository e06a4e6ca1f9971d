/*
 * Tracks long-running operations from registration to removal and runs each one's work on a thread
 * of its own. Begin stores a pending record and returns its id, Run starts the work under that id,
 * Progress marks it running, and Complete records the outcome, sends the signals and schedules the
 * removal. mu_ guards the records and the per-user counts, while threads_mu_ guards the number of
 * live threads, on which the destructor waits.
 */
#include "internal/core/service/operations.h"

#include <exception>
#include <system_error>
#include <thread>

#include "pkg/base/call_context.h"
#include "pkg/base/catching.h"
#include "pkg/base/uuid.h"

namespace service {

using storeapi::Operation;

namespace {

// Finished records stay in active_ until their delayed removal, so being in the map does not mean
// an operation is still going.
bool IsActive(const Operation& op) {
  return op.State == storeapi::kStatePending || op.State == storeapi::kStateRunning;
}

}  // namespace

Operations::Operations(port::OperationEmitter* emitter, const base::Logger* logger,
                       std::chrono::steady_clock::duration removal_delay)
    : emitter_(emitter), logger_(logger), removal_delay_(removal_delay) {}

// The threads are detached and cannot be joined, so this count is what keeps them from using a
// destroyed object. Work that does not end blocks destruction.
Operations::~Operations() {
  std::unique_lock lock(threads_mu_);
  threads_done_.wait(lock, [this] { return threads_running_ == 0; });
}

base::Result<std::string> Operations::Begin(const storeapi::OperationType& type, const std::string& package_id,
                                            const storeapi::Backend& backend, const storeapi::Scope& scope) {
  Operation op;
  op.ID = base::NewUUID();
  op.Type = type;
  op.PackageID = package_id;
  op.Backend = backend;
  op.Scope = scope;
  op.State = storeapi::kStatePending;
  const base::CallContext* call = base::CurrentCall();
  std::unique_lock lock(mu_);
  // Without a call context the operation is neither counted nor limited. The limit is checked
  // before anything is stored, so a refused Begin leaves no trace.
  if (call != nullptr) {
    auto count = in_progress_.find(call->uid);
    if (count != in_progress_.end() && count->second >= kMaxInProgressPerUser) return base::Fail(ErrTooManyOperations);
    ++in_progress_[call->uid];
    owners_.emplace(op.ID, call->uid);
  }
  active_.emplace(op.ID, op);
  return op.ID;
}

// The caller must hold mu_. Erasing the owner entry makes a second call for the same id do
// nothing, so a user's count drops once per operation: 2 becomes 1, and 1 becomes 0 and is erased.
void Operations::EndInProgress(const std::string& id) {
  auto owner = owners_.find(id);
  if (owner == owners_.end()) return;
  auto count = in_progress_.find(owner->second);
  if (count != in_progress_.end() && --count->second == 0) in_progress_.erase(count);
  owners_.erase(owner);
}

bool Operations::Spawn(std::function<void()> fn) {
  {
    std::lock_guard lock(threads_mu_);
    // Counted before the thread exists, so the destructor cannot see zero while a thread is
    // starting. A failed start takes the count back.
    ++threads_running_;
  }
  try {
    std::thread([this, fn = std::move(fn)] {
      // Nothing that runs here may end the daemon: what it throws is logged
      // and the thread ends as usual.
      base::RunCatching(fn, [this](std::string_view what) { LogThreadFailure(what); });
      std::lock_guard lock(threads_mu_);
      --threads_running_;
      // Notified with the lock held, so the destructor cannot wake and destroy the condition
      // variable during this call.
      threads_done_.notify_all();
    }).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard lock(threads_mu_);
    --threads_running_;
    threads_done_.notify_all();
    return false;
  }
}

void Operations::LogThreadFailure(std::string_view what) const {
  if (logger_ != nullptr) logger_->Error("operation thread failed", {{"error", what}});
}

void Operations::Run(std::stop_token stop, const std::string& id, Work work) {
  // The work runs for the caller that started it: its tools take that user's
  // turn for a process slot, and run to their end whatever becomes of the call.
  const bool started = Spawn([this, stop, id, work = std::move(work), caller = base::OutlivingCall()] {
    const base::CallScope scope(&caller);
    std::optional<base::Error> error;
    // An exception becomes the operation's error, so Complete still runs. Left to Spawn, it would
    // only be logged, and the record would stay active and count against the user's limit.
    try {
      base::Result<void> result = work(stop);
      if (!result) error = result.error();
    } catch (const std::exception& e) {
      error = base::Error(e.what());
    } catch (...) {
      error = base::Error("operation ended abnormally");
    }
    Complete(id, error);
  });
  // Without a thread the operation still ends, so no record stays pending.
  if (!started) Complete(id, base::Error("start operation: no thread available"));
}

void Operations::Progress(const std::string& id, double fraction, const std::string& message) {
  {
    std::unique_lock lock(mu_);
    auto it = active_.find(id);
    // A finished record keeps its outcome; only the signal still goes out.
    if (it != active_.end() && IsActive(it->second)) {
      it->second.State = storeapi::kStateRunning;
      it->second.Progress = fraction;
      it->second.Status = message;
    }
  }
  // Sent outside mu_, so an emitter may call back into this object. The fraction is passed on as
  // given, without a range check.
  if (emitter_ != nullptr) emitter_->EmitProgress(id, fraction, message);
}

// The record is updated before the signals go out, so a listener that calls Get on completion
// already finds the final state.
void Operations::Complete(const std::string& id, const std::optional<base::Error>& error) {
  {
    std::unique_lock lock(mu_);
    EndInProgress(id);
    auto it = active_.find(id);
    if (it != active_.end()) {
      if (error) {
        it->second.State = storeapi::kStateFailed;
        it->second.Error = error->Text();
      } else {
        it->second.State = storeapi::kStateCompleted;
        it->second.Progress = 1.0;
      }
    }
  }
  if (error && logger_ != nullptr) logger_->Warn("operation failed", {{"operation", id}, {"error", *error}});
  if (emitter_ != nullptr) {
    if (error) {
      // The licence signal precedes the completion signal, so a listener knows why the operation
      // failed before it hears that it ended.
      if (const auto* lic = error->As<storeapi::LicenseAcceptanceError>()) {
        emitter_->EmitLicenseRequired(id, lic->Backend, lic->Packages);
      }
    }
    emitter_->EmitCompleted(id, !error.has_value(), error ? error->Text() : std::string());
  }
  // The delay leaves time to read the outcome with Get after the completion signal.
  removals_.After(removal_delay_, [this, id] {
    std::unique_lock lock(mu_);
    active_.erase(id);
  });
  // AnyInFlight locks mu_ itself, so this must stay outside the locked block above. When two
  // operations end together, both may find nothing in flight, so the callback must tolerate
  // running twice.
  if (idle_ && !AnyInFlight()) Spawn(idle_);
}

std::vector<Operation> Operations::ListActive() const {
  std::vector<Operation> out;
  std::shared_lock lock(mu_);
  for (const auto& [id, op] : active_) {
    if (IsActive(op)) out.push_back(op);
  }
  return out;
}

bool Operations::HasActive(const storeapi::OperationType& type) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, op] : active_) {
    if (op.Type == type && IsActive(op)) return true;
  }
  return false;
}

// Returns a copy, and includes finished operations until they are removed.
std::optional<Operation> Operations::Get(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = active_.find(id);
  if (it == active_.end()) return std::nullopt;
  return it->second;
}

bool Operations::AnyInFlight() const {
  std::shared_lock lock(mu_);
  for (const auto& [id, op] : active_) {
    if (IsActive(op)) return true;
  }
  return false;
}

// Takes no lock, so set the callback before any operation runs.
void Operations::OnIdle(std::function<void()> idle) { idle_ = std::move(idle); }

}  // namespace service
