// A D-Bus connection over sd-bus with one loop thread.
//
// sd-bus objects are not thread-safe, so each Connection runs one loop thread
// that makes every sd-bus call. Other threads post work to it in order (an
// eventfd wakes the loop); all public operations may be called from any thread
// except from inside the loop (no user code runs there).
//
// - Calls (Call, RequestName, ...) wait for their reply until their time-out
//   passes (an error named kErrorNoReply) or a std::stop_token is signalled
//   (ErrCanceled at once). Every call has a finite time-out: the bus drops a
//   reply to a connection whose queue is full, and nothing else would end the
//   wait.
// - Exported methods run on a fixed number of threads per process, shared out
//   among the callers (call_scheduler.h): each caller's calls wait in its own
//   queue, callers take turns, and one user's calls hold at most a share of the
//   threads. Quick methods have threads of their own. While a handler runs,
//   the call's context (base/call_context.h) is current on its thread; when
//   the caller leaves the bus (NameOwnerChanged from the bus daemon itself),
//   its queued calls are dropped and its running calls' stop token fires.
//   What waits is bounded when a call arrives, before it is queued: the
//   method's own check of its arguments (Method::admit), then the calls a
//   caller has queued and the bytes queued for its user; a call refused is
//   answered with an error at once and nothing of it is kept. A queued call
//   holds its decoded arguments only, not the received message.
//   The reply (values or error) goes back through the loop. Calls that reach no
//   handler are answered with the standard errors: NoSuchObject (no such
//   path, once something is exported), UnknownInterface (an interface not exported at the path),
//   UnknownMethod (no such member) and InvalidArgs (wrong argument signature).
//   sd-bus answers org.freedesktop.DBus.Peer on every path; exported
//   interfaces have no properties, so org.freedesktop.DBus.Properties is
//   answered with UnknownInterface.
// - Signals are sent in the order of the Emit calls.
// - A match delivers the signals it selects into a SignalQueue. A sender named
//   in the rule is checked locally too (a well-known name is followed to its
//   current owner), so a queue only sees signals of that sender.
// - No connection takes file descriptors: passing them is not negotiated with
//   the bus, which then refuses a message carrying any to its sender.
//
// One shared connection per bus and process: Shared(BusKind) and SharedAt(address).
// A second one per bus carries the process's own calls (OwnCalls, OwnCallsAt):
// user lookups, polkit, notifications. A flood of calls that fills the bus's
// queue for the serving connection then drops none of their replies.
// Connection::Open makes a private one (tests, or a second connection on purpose).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/bus/errors.h"
#include "pkg/bus/message.h"
#include "pkg/bus/signal_queue.h"
#include "pkg/bus/value.h"

namespace bus {

enum class BusKind { kSession, kSystem };

// Flags of org.freedesktop.DBus.RequestName.
inline constexpr uint32_t kNameFlagAllowReplacement = 1;
inline constexpr uint32_t kNameFlagReplaceExisting = 2;
inline constexpr uint32_t kNameFlagDoNotQueue = 4;
// Replies of RequestName.
inline constexpr uint32_t kRequestNamePrimaryOwner = 1;
inline constexpr uint32_t kRequestNameInQueue = 2;
inline constexpr uint32_t kRequestNameExists = 3;
inline constexpr uint32_t kRequestNameAlreadyOwner = 4;
// Replies of ReleaseName.
inline constexpr uint32_t kReleaseNameReleased = 1;
inline constexpr uint32_t kReleaseNameNonExistent = 2;
inline constexpr uint32_t kReleaseNameNotOwner = 3;

// The largest message this layer sends as a method reply: dbus-daemon's
// built-in limit, which the system bus keeps (a session bus may allow more).
// The bus drops a connection that sends a larger message, so a reply that
// would exceed it is answered with an error instead, and an error text longer
// than kMaxErrorTextBytes is cut.
inline constexpr std::size_t kMaxMessageBytes = 32 * 1024 * 1024;
inline constexpr std::size_t kMaxErrorTextBytes = 64 * 1024;

// How exported methods are served, for the whole process. Root (uid 0) has
// as many threads as one user's share beside these, in each lane, which no
// other user takes.
inline constexpr std::size_t kCallThreads = 32;          // slow calls running at once
inline constexpr std::size_t kCallThreadsPerUser = 8;    // of which one user's (uid) at most
inline constexpr std::size_t kCallThreadsPerMember = 4;  // of which that user's calls of one member at most
inline constexpr std::size_t kQuickCallThreads = 4;     // quick calls running at once
inline constexpr std::size_t kQuickCallThreadsPerUser = 2;
// What may wait for a thread: calls queued by one caller (its connection and
// unique name), and bytes of the calls queued for one user. Past either bound
// a call is answered kErrTooManyCallsText at once.
inline constexpr std::size_t kMaxQueuedCallsPerCaller = 128;
inline constexpr std::size_t kMaxQueuedBytesPerUser = 32 * 1024 * 1024;
inline constexpr char kErrTooManyCallsText[] = "too many calls pending";
// What reading one user's calls may cost the loop: this many bytes at once,
// refilled at this rate. Past it the user's calls are answered
// kErrTooManyCallsText from their header until the allowance has refilled.
inline constexpr std::size_t kReadBurstPerUser = 32 * 1024 * 1024;
inline constexpr std::size_t kReadBytesPerSecondPerUser = 8 * 1024 * 1024;
// A caller that has had no call for this long is forgotten (and asked for its
// user again at its next call): its departure may have gone unheard.
inline constexpr std::chrono::seconds kForgetIdleCallerAfter{10};
// The longest a tool may run for an open call (its wait for a slot included).
inline constexpr std::chrono::minutes kOpenCallToolTimeLimit{5};

// How long an outgoing call waits for its reply unless it says otherwise:
// long enough for members that run tools or wait for a person. Calls to
// services that answer at once (the bus itself, a notification server, the
// service manager) pass kPromptCallTimeout, as does the question for a
// caller's user (kUserLookupTimeout).
inline constexpr std::chrono::milliseconds kDefaultCallTimeout = std::chrono::minutes(5);
inline constexpr std::chrono::milliseconds kPromptCallTimeout = std::chrono::seconds(25);
inline constexpr std::chrono::milliseconds kUserLookupTimeout = kPromptCallTimeout;
// How long connecting (the bus's authentication and its answer to Hello) may
// take unless the caller says otherwise: the bus answers at once. A bus that
// takes the connection and then says nothing holds the caller this long.
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout = kPromptCallTimeout;

enum class MethodKind {
  kOpen,     // any caller may call it, and it may be slow (tools, the network)
  kGuarded,  // authorizes its caller before it changes anything
  kQuick,    // answers at once from memory: served apart, so it answers during a flood of slow calls
};

// Handler of one exported method. `call.sender` is the caller's unique name and
// `call.args` match the method's input signature. Return the reply values (they
// must match the output signature) or an error: the reply is then
// org.freedesktop.DBus.Error.Failed with the error's text, or the name of an
// ErrorInfo attached to that error itself (see errors.h).
using MethodHandler = std::function<base::Result<std::vector<Value>>(const Message& call)>;
// Checks a call's arguments when it arrives, before anything of it is
// decoded or queued (on the connection's loop thread: it must be quick and
// must not block). `texts` are the call's arguments viewed in the received
// message: texts (s, o, g) as they are, arguments of other types empty. An
// error is the reply, as for a handler, and the call goes no further.
using MethodAdmission = std::function<base::Result<void>(std::span<const std::string_view> texts)>;

struct Method {
  std::string name{};           // member name, e.g. "Search"
  std::string in_signature{};   // e.g. "ss"; empty for no arguments
  std::string out_signature{};  // e.g. "s"; empty for an empty reply
  MethodHandler handler{};
  MethodKind kind = MethodKind::kOpen;
  MethodAdmission admit{};  // empty: every call is queued (within the bounds above)
};

// An outgoing method call.
struct MethodCall {
  std::string destination{};  // bus name
  std::string path{};
  std::string interface{};
  std::string member{};
  std::vector<Value> args{};
};

// Selects signals. Empty fields match anything.
struct MatchRule {
  std::string sender{};  // "org.freedesktop.DBus", a well-known name or a unique name
  std::string path{};
  std::string interface{};
  std::string member{};
  std::string arg0{};  // the first argument when it is a text, e.g. the name in NameOwnerChanged

  // The D-Bus match rule text: "type='signal',sender='...',...".
  std::string ToString() const;
};

using MatchId = std::uint64_t;

class Connection {
 public:
  // Connects to a D-Bus address ("unix:path=/run/dbus/system_bus_socket"), says Hello and
  // starts the loop thread. The connection is not shared; see Shared/SharedAt for that.
  // A bus that has not answered Hello within `timeout` counts as unreachable.
  static base::Result<std::shared_ptr<Connection>> Open(const std::string& address,
                                                        std::chrono::milliseconds timeout = kDefaultConnectTimeout);

  // Closes the connection (as Close) when the last reference goes.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& Address() const;
  // The connection's unique bus name, e.g. ":1.42".
  const std::string& UniqueName() const;
  // False once Close was called or the bus connection was lost.
  bool IsOpen() const;

  // Calls `callback` once, on a thread of its own, when the connection ends
  // without Close (the bus went away or dropped it); at once when that has
  // happened already. A later call replaces an earlier callback.
  void OnLost(std::function<void()> callback);

  // Sends every queued message, closes the connection and ends the loop thread.
  // Pending calls fail with ErrClosed, signal queues of matches are closed, and
  // replies of handlers still running are dropped. The bus releases the names
  // the connection owned. Closing a closed connection returns success.
  base::Result<void> Close();

  // Calls a method and waits for its reply until `timeout` passes (then an
  // error named kErrorNoReply, "Method call timed out") or `stop` is
  // signalled (then ErrCanceled at once); a reply arriving later is dropped.
  // `timeout` must be positive.
  // Returns the reply's values. A D-Bus error reply gives an error whose text is
  // the error's message and whose ErrorName() is the D-Bus error name.
  base::Result<std::vector<Value>> Call(std::stop_token stop, const MethodCall& call,
                                        std::chrono::milliseconds timeout = kDefaultCallTimeout);

  // Sends a signal without destination. Signals leave in the order of the Emit
  // calls. Invalid names, texts that are not UTF-8, a body over the bus's
  // message limit and a closed connection are reported; a body that sd-bus
  // refuses to encode for another reason is dropped.
  base::Result<void> Emit(std::string_view path, std::string_view interface, std::string_view member,
                          std::vector<Value> args);

  // Waits until everything posted before has been handled and written out.
  base::Result<void> Flush();

  // org.freedesktop.DBus.RequestName; returns the bus's reply code (kRequestName...).
  base::Result<uint32_t> RequestName(std::string_view name, uint32_t flags);
  // org.freedesktop.DBus.ReleaseName; returns the bus's reply code (kReleaseName...).
  base::Result<uint32_t> ReleaseName(std::string_view name);
  // org.freedesktop.DBus.GetConnectionUnixUser for a bus name.
  base::Result<uint32_t> GetConnectionUnixUser(std::stop_token stop, std::string_view name,
                                               std::chrono::milliseconds timeout = kUserLookupTimeout);

  // Exports `methods` as interface `interface` at `path`; calls are served as
  // the notes above say. An interface can be exported once per path.
  base::Result<void> Export(std::string_view path, std::string_view interface, std::vector<Method> methods);

  // Makes org.freedesktop.DBus.Introspectable.Introspect on `path` answer exactly `xml`
  // (instead of the document sd-bus would generate).
  base::Result<void> ExportIntrospection(std::string_view path, std::string xml);

  // Adds the rule on the bus and delivers every signal it selects into `queue`.
  // Returns once the bus has accepted the rule. Several matches may share a queue.
  base::Result<MatchId> AddMatch(const MatchRule& rule, std::shared_ptr<SignalQueue> queue,
                                 std::stop_token stop = {});
  // Stops the delivery of a match and removes its rule from the bus. The queue is not closed.
  base::Result<void> RemoveMatch(MatchId id);

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The address of the session bus (DBUS_SESSION_BUS_ADDRESS, else unix:path=$XDG_RUNTIME_DIR/bus)
// or of the system bus (DBUS_SYSTEM_BUS_ADDRESS, else unix:path=/run/dbus/system_bus_socket).
base::Result<std::string> BusAddress(BusKind kind);

// The process's shared connection to the session or system bus (address as BusAddress),
// connecting when there is none yet or when the previous one was closed or lost;
// `connect_timeout` bounds that connecting as in Connection::Open.
base::Result<std::shared_ptr<Connection>> Shared(BusKind kind,
                                                 std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout);
// The process's shared connection to the bus at `address`, likewise.
base::Result<std::shared_ptr<Connection>> SharedAt(const std::string& address,
                                                   std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout);

// The process's connection for its own outgoing calls to the session or
// system bus, or to the bus at `address`: apart from the shared one that
// serves callers, opened on first use and again when the previous one was
// closed or lost. Exported methods ask for their callers' users through it.
base::Result<std::shared_ptr<Connection>> OwnCalls(BusKind kind);
base::Result<std::shared_ptr<Connection>> OwnCallsAt(const std::string& address);

// For a daemon that serves one user only: that user may hold every thread
// that serves exported methods, not a share of them, and the calls of one
// member half the slow ones (its callers still take turns). Call before
// anything is exported.
void LetOneUserUseAllCallThreads();

}  // namespace bus
