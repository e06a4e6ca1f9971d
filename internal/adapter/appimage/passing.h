// Failures whose cause may pass (a busy file or database, a call interrupted
// or told to come back, a lock another process holds for a moment), and
// steps tried again a few times, a little later each time, while theirs may.
// Any other failure is the disk, or the system, refusing: it is not retried.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "internal/adapter/appimage/crash_point.h"
#include "pkg/base/error.h"

namespace appimage {

// How often a step is tried in all while its cause may pass, and the wait
// before its second try, doubled before each later one.
inline constexpr int kPassingTries = 5;
inline constexpr std::chrono::milliseconds kFirstRetryWait{50};

// "<context>: <text of errno `number`>", the errno kept for Passes.
base::Error ErrnoFailure(const std::string& context, int number);

// Whether the cause of `error` may pass: an ErrnoFailure of EBUSY, EINTR or
// EAGAIN (EWOULDBLOCK), or a database held by another connection.
bool Passes(const base::Error& error);

// How a step went through TryWhilePassing.
struct Tries {
  int count = 0;
  std::optional<base::Error> last_failure;  // of the last try that failed, if any did
};

// Runs `attempt` (returning a base::Result) until it succeeds, fails for a
// cause that does not pass, or has run kPassingTries times. Its last result.
// Crash point "retry.wait" comes before each wait.
template <class Attempt>
auto TryWhilePassing(Attempt&& attempt, Tries& tries) -> std::invoke_result_t<Attempt&> {
  std::chrono::milliseconds wait = kFirstRetryWait;
  for (tries.count = 1;; ++tries.count) {
    auto result = attempt();
    if (result) return result;
    tries.last_failure = result.error();
    if (!Passes(result.error()) || tries.count == kPassingTries) return result;
    CrashPoint("retry.wait");
    std::this_thread::sleep_for(wait);
    wait *= 2;
  }
}

}  // namespace appimage
