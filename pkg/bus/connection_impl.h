// Internal: the state behind a Connection and the rules for touching it.
//
// Threads:
// - The loop thread owns `bus` and everything marked "loop thread": it runs the
//   posted tasks in order, then lets sd-bus process incoming messages (which
//   calls the static On... callbacks), then sleeps in poll() on the bus socket
//   and the eventfd that TryPost writes to.
// - Any other thread only posts tasks (TryPost, Execute, RunSync) and waits for
//   their results.
// - Once the loop has ended (Close, or the bus was lost), `running` is false:
//   TryPost refuses work, and cleanup that must still happen (unreferencing a
//   message) runs inline under `inline_mu`, against the closed bus.
//
// The code is split by job: connection.cpp (loop, open and close, shared
// connections), calls.cpp (outgoing calls), exports.cpp (exported objects and
// their replies), signals.cpp (sending signals and matches).
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/bus/connection.h"

namespace bus::internal {

inline constexpr char kBusName[] = "org.freedesktop.DBus";
inline constexpr char kBusPath[] = "/org/freedesktop/DBus";
inline constexpr char kBusInterface[] = "org.freedesktop.DBus";
// The largest body sent in a reply or signal: the bus's message limit less
// room for the header fields, which are small (names, paths, a signature).
inline constexpr std::size_t kMaxBodyBytes = kMaxMessageBytes - 64 * 1024;
// What a queued call holds besides its arguments (names, reply address,
// queue entry), counted against its user's queued bytes.
inline constexpr std::size_t kQueuedCallOverhead = 1024;

// A time-out as sd-bus takes it (microseconds; never 0, which would mean its default).
uint64_t TimeoutUsec(std::chrono::milliseconds timeout);

// One outgoing call waiting for its reply.
struct PendingCall {
  std::mutex mu;  // guards done and result
  std::condition_variable_any cv;
  bool done = false;
  std::optional<base::Result<std::vector<Value>>> result;

  // Loop thread only.
  Connection::Impl* impl = nullptr;
  sd_bus_slot* slot = nullptr;

  void Complete(base::Result<std::vector<Value>> r);
};

// Completion of a request that a caller waits for (adding a match).
struct Waiter {
  std::mutex mu;  // guards done and error
  std::condition_variable_any cv;
  bool done = false;
  std::optional<base::Error> error;

  void Complete(std::optional<base::Error> e);
};

}  // namespace bus::internal

namespace bus {

struct Connection::Impl : std::enable_shared_from_this<Connection::Impl> {
  // An exported interface at a path.
  struct ObjectRecord {
    Impl* impl = nullptr;
    std::string path;
    std::string interface;
    std::vector<Method> methods;  // never resized once the vtable points into it
    std::vector<sd_bus_vtable> vtable;
    sd_bus_slot* slot = nullptr;

    const Method* Find(std::string_view member) const;
  };

  // What a path answers before sd-bus dispatches a call there: the hand-written
  // introspection document, and UnknownInterface for interfaces nobody exports.
  struct PathRecord {
    std::set<std::string> interfaces;  // exported with Export
    std::optional<std::string> xml;    // set by ExportIntrospection
    sd_bus_slot* slot = nullptr;
  };

  // A match and its queue.
  struct MatchRecord {
    Impl* impl = nullptr;
    MatchId id = 0;
    MatchRule rule;
    std::shared_ptr<SignalQueue> queue;
    bool follow_owner = false;  // the rule's sender is a well-known name
    std::string owner;          // then: the name's current unique owner, empty when none
    sd_bus_slot* match_slot = nullptr;
    sd_bus_slot* owner_match_slot = nullptr;
    sd_bus_slot* owner_call_slot = nullptr;
    std::shared_ptr<internal::Waiter> waiter;  // until the bus has answered
    int outstanding = 0;                       // answers still awaited
    std::optional<base::Error> install_error;
  };

  // Fixed once the loop runs.
  sd_bus* bus = nullptr;
  std::string address;
  std::string unique_name;
  int event_fd = -1;
  std::thread loop;
  std::thread::id loop_id;

  std::atomic<bool> open{true};  // false once closing was asked for or the bus was lost
  std::atomic<bool> close_called{false};  // Close (or the destructor) asked for the end

  std::mutex lost_mu;  // guards on_lost and lost
  std::function<void()> on_lost;
  bool lost = false;  // the loop ended without Close

  std::mutex mu;  // guards tasks and running
  std::deque<std::function<void()>> tasks;
  bool running = true;
  std::mutex inline_mu;  // serialises sd-bus use after the loop has ended
  std::mutex join_mu;    // guards joining `loop` and reading close_result
  int close_result = 0;  // written by the loop thread before it ends

  // Loop thread only.
  bool stop_loop = false;
  bool close_requested = false;
  bool closed = false;
  std::set<std::shared_ptr<internal::PendingCall>> pending;
  std::map<MatchId, std::unique_ptr<MatchRecord>> matches;
  std::vector<std::unique_ptr<ObjectRecord>> objects;
  std::map<std::string, std::unique_ptr<PathRecord>> paths;
  sd_bus_slot* unknown_path_slot = nullptr;  // answers calls to paths nobody exported
  sd_bus_slot* departures_slot = nullptr;    // NameOwnerChanged, once something is exported
  // The process's connection for its own calls to this bus (OwnCallsAt), set
  // when something is exported: callers' users are asked through it.
  std::shared_ptr<Connection> own_calls;
  MatchId next_match = 1;

  ~Impl();

  // ---- posting work (connection.cpp) ----

  // Queues a task for the loop; false, with the task left untouched, once the loop has ended.
  bool TryPost(std::function<void()>& task);
  // Runs a task on the loop, or right here once the loop has ended.
  void Execute(std::function<void()> task);

  // Runs `fn` on the loop and waits for its result.
  template <typename T>
  base::Result<T> RunSync(std::function<base::Result<T>()> fn) {
    if (std::this_thread::get_id() == loop_id) return fn();
    std::promise<base::Result<T>> done;
    std::future<base::Result<T>> result = done.get_future();
    std::function<void()> task = [&] { done.set_value(fn()); };
    if (!TryPost(task)) return base::Fail(ErrClosed);
    return result.get();  // every accepted task runs once, in the loop or when it ends
  }

  // ---- the loop (connection.cpp) ----

  void LoopMain();
  void RunTasks();
  bool HasTasks();
  void Shutdown();
  void ReportLost();
  void RequestStopAndJoin();

  // ---- outgoing calls (calls.cpp) ----

  base::Result<std::vector<Value>> Call(std::stop_token stop, MethodCall call, std::chrono::milliseconds timeout);
  void StartCall(const std::shared_ptr<internal::PendingCall>& call, const MethodCall& mc,
                 std::chrono::milliseconds timeout);
  static int OnReply(sd_bus_message* m, void* userdata, sd_bus_error* ret);

  // ---- exported objects (exports.cpp) ----

  base::Result<void> Export(std::string path, std::string interface, std::vector<Method> methods);
  base::Result<void> ExportIntrospection(std::string path, std::string xml);
  base::Result<PathRecord*> EnsurePath(const std::string& path);
  void SendReply(sd_bus_message* call, base::Result<std::vector<Value>> result, std::string out_signature);
  void Reply(sd_bus_message* call, const base::Result<std::vector<Value>>& result, const std::string& out_signature);
  static int OnMethod(sd_bus_message* m, void* userdata, sd_bus_error* ret);
  static int OnPathCall(sd_bus_message* m, void* userdata, sd_bus_error* ret);
  static int OnUnknownPath(sd_bus_message* m, void* userdata, sd_bus_error* ret);
  // Callers: their user, asked once each, and their departure (callers.cpp).
  void LookUpUser(const std::string& caller);
  // Loop thread of this connection: asks the bus for the user of `caller`, a
  // caller of `serving` (this connection or the one whose own calls it carries).
  void SendUserLookup(std::weak_ptr<Impl> serving, const std::string& caller);
  void WatchDepartures();  // without it (a bus limit), departures go unheard
  static int OnUser(sd_bus_message* m, void* userdata, sd_bus_error* ret);
  static int OnDeparture(sd_bus_message* m, void* userdata, sd_bus_error* ret);

  // ---- signals and matches (signals.cpp) ----

  base::Result<void> Emit(std::string path, std::string interface, std::string member, std::vector<Value> args);
  base::Result<MatchId> AddMatch(MatchRule rule, std::shared_ptr<SignalQueue> queue, std::stop_token stop);
  base::Result<void> RemoveMatch(MatchId id);
  base::Result<MatchRecord*> InstallMatch(const MatchRule& rule, std::shared_ptr<SignalQueue> queue,
                                          std::shared_ptr<internal::Waiter> waiter);
  void ReleaseMatch(MatchRecord& rec);
  void DropMatch(MatchId id);
  static void InstallStep(MatchRecord* rec, std::optional<base::Error> error);
  static int OnMatchInstalled(sd_bus_message* m, void* userdata, sd_bus_error* ret);
  static int OnOwnerReply(sd_bus_message* m, void* userdata, sd_bus_error* ret);
  static int OnOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* ret);
  static int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error* ret);
};

}  // namespace bus
