// The bus call a thread is serving, for the layers below the bus servers that
// must treat callers apart: the process runner takes a caller's share of tool
// slots (and its member's part of it) and gives a time limit to the tools of
// open calls, and every wait can end when the caller leaves the bus.
//
// The bus layer makes a context current on the thread that runs a method
// handler (CallScope); fan-out tasks carry it to the threads that run them
// (fan_out.h). Work outside any call (operations, the poller, start-up) has no
// context: it counts as the daemon's own, like a guarded call.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

namespace base {

// Open: any caller may ask (a search, a listing). Guarded: the caller was
// authorized to change something, or the daemon works for itself.
enum class CallAccess { kOpen, kGuarded };

struct CallContext {
  std::string caller{};            // the caller's unique bus name, e.g. ":1.42"
  std::optional<uint32_t> uid{};   // the caller's user id, when the bus told it
  // The member called, with its interface ("io.quillmoor.Store.User.Search"):
  // the runner bounds the tool slots one member's open calls of a user hold.
  std::string member{};
  CallAccess access = CallAccess::kGuarded;
  std::stop_token stop{};          // fires when the caller leaves the bus
  // The longest each tool run for the call may take, its wait for a process
  // slot included; zero: no limit.
  std::chrono::milliseconds tool_time_limit{0};
};

// The context of the call this thread serves; null when it serves none.
const CallContext* CurrentCall();

// The stop token of the call this thread serves when it is an open call, so
// that its work ends when its caller leaves the bus; a token that never fires
// for a guarded call or none: authorized work runs to its end.
std::stop_token OpenCallStop();

// The current call's caller and user for work that outlives the call (an
// operation on a thread of its own): guarded, with no stop and no time limit.
// An empty context (the daemon's own) when the thread serves no call.
CallContext OutlivingCall();

// Makes `context` current on this thread until the scope ends (then the
// previous one is current again). `context` must outlive the scope.
class CallScope {
 public:
  explicit CallScope(const CallContext* context);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  const CallContext* previous_;
};

}  // namespace base
