// The connection's loop thread, opening and closing, and the shared connections.
#include "pkg/bus/connection.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "pkg/base/timefmt.h"
#include "pkg/bus/call_scheduler.h"
#include "pkg/bus/codec.h"
#include "pkg/bus/connection_impl.h"

namespace bus {

using internal::ErrnoText;

namespace {

// Messages handled in one go before posted work gets its turn again; it gets
// it at once when it is waiting (replies, so that a large message in the
// stream holds up no answer behind the ones before it).
constexpr int kProcessBatch = 64;

// Milliseconds until an absolute CLOCK_MONOTONIC time in microseconds; -1 for none.
int PollTimeout(uint64_t until_usec) {
  if (until_usec == UINT64_MAX) return -1;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
  uint64_t wait_us = until_usec > now ? until_usec - now : 0;
  return static_cast<int>(std::min<uint64_t>((wait_us + 999) / 1000, 60000));
}

// Runs a new connection until the bus has answered Hello: 0, or -ETIMEDOUT
// once `timeout` has passed without that answer. sd-bus's own wait would give
// a bus that takes the connection and never answers 90 s for authentication
// alone, and the Hello call its time-out on top.
int WaitForHello(sd_bus* b, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int r = sd_bus_process(b, nullptr);
    if (r < 0) return r;
    if (sd_bus_is_ready(b) > 0) return 0;
    if (r > 0) continue;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return -ETIMEDOUT;
    r = sd_bus_wait(b, static_cast<uint64_t>(std::chrono::ceil<std::chrono::microseconds>(left).count()));
    if (r < 0 && r != -EINTR) return r;
  }
}

}  // namespace

Connection::Impl::~Impl() {
  RequestStopAndJoin();
  if (bus != nullptr) sd_bus_flush_close_unref(bus);
  if (event_fd >= 0) ::close(event_fd);
}

bool Connection::Impl::TryPost(std::function<void()>& task) {
  {
    std::lock_guard lock(mu);
    if (!running) return false;
    tasks.push_back(std::move(task));
  }
  uint64_t one = 1;
  (void)!::write(event_fd, &one, sizeof one);  // cannot fail short of a counter overflow
  return true;
}

void Connection::Impl::Execute(std::function<void()> task) {
  if (TryPost(task)) return;
  std::lock_guard lock(inline_mu);
  task();
}

bool Connection::Impl::HasTasks() {
  std::lock_guard lock(mu);
  return !tasks.empty();
}

void Connection::Impl::RunTasks() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mu);
    batch.swap(tasks);
  }
  for (auto& task : batch) task();
}

void Connection::Impl::LoopMain() {
  for (;;) {
    RunTasks();
    if (stop_loop) break;

    int r;
    int handled = 0;
    do {
      r = sd_bus_process(bus, nullptr);
    } while (r > 0 && ++handled < kProcessBatch && !HasTasks());
    if (r < 0) break;     // the connection is gone
    if (r > 0) continue;  // more to process, after the posted work

    int events = sd_bus_get_events(bus);
    if (events < 0) break;
    uint64_t until = UINT64_MAX;
    if (sd_bus_get_timeout(bus, &until) < 0) until = UINT64_MAX;
    struct pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {event_fd, POLLIN, 0}};
    int ready = ::poll(fds, 2, PollTimeout(until));
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
      uint64_t count;
      (void)!::read(event_fd, &count, sizeof count);
    }
  }
  Shutdown();
}

void Connection::Impl::Shutdown() {
  open = false;
  if (close_requested) {
    int r = sd_bus_flush(bus);
    if (r < 0 && r != -ENOTCONN && r != -ECONNRESET) close_result = r;
  }
  sd_bus_close(bus);
  closed = true;

  for (const auto& call : pending) {
    call->slot = sd_bus_slot_unref(call->slot);
    call->Complete(base::Fail(ErrClosed));
  }
  pending.clear();
  for (auto& [id, rec] : matches) {
    ReleaseMatch(*rec);
    rec->queue->Close();
    if (rec->waiter) rec->waiter->Complete(ErrClosed);
  }
  matches.clear();
  for (auto& obj : objects) obj->slot = sd_bus_slot_unref(obj->slot);
  for (auto& [path, rec] : paths) rec->slot = sd_bus_slot_unref(rec->slot);
  unknown_path_slot = sd_bus_slot_unref(unknown_path_slot);
  departures_slot = sd_bus_slot_unref(departures_slot);
  // Nobody can be answered any more: queued calls go, running ones are stopped.
  internal::CallScheduler::Shared().DepartAll(this);

  std::deque<std::function<void()>> rest;
  {
    std::lock_guard lock(mu);
    running = false;
    rest.swap(tasks);
  }
  std::lock_guard lock(inline_mu);
  for (auto& task : rest) task();
  if (!close_called) ReportLost();
}

// Runs the lost-connection callback on a thread of its own: it may well end
// the process or close this connection, neither of which the loop may do.
void Connection::Impl::ReportLost() {
  std::function<void()> callback;
  {
    std::lock_guard lock(lost_mu);
    lost = true;
    callback = std::move(on_lost);
  }
  if (callback) std::thread(std::move(callback)).detach();
}

void Connection::Impl::RequestStopAndJoin() {
  close_called = true;
  open = false;
  std::function<void()> stop = [this] {
    close_requested = true;
    stop_loop = true;
  };
  TryPost(stop);  // refused when the loop has ended already
  if (std::this_thread::get_id() == loop_id) {
    if (loop.joinable()) loop.detach();  // not reached from user code; the loop ends by itself
    return;
  }
  std::lock_guard lock(join_mu);
  if (loop.joinable()) loop.join();
}

// ---- Connection ----

Connection::Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() { (void)Close(); }

base::Result<std::shared_ptr<Connection>> Connection::Open(const std::string& address,
                                                          std::chrono::milliseconds timeout) {
  auto fail = [&](int r) {
    if (r == -ETIMEDOUT) return base::Fail("connect " + address + ": no answer from the bus within " +
                                           base::FormatDuration(timeout));
    return base::Fail("connect " + address + ": " + ErrnoText(r));
  };
  sd_bus* b = nullptr;
  int r = sd_bus_new(&b);
  if (r < 0) return fail(r);
  r = sd_bus_set_address(b, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(b, 1);
  // Nothing here reads descriptors, and each one the bus passed would stay
  // open while its message waits: without the negotiation the bus refuses
  // such messages to their sender.
  if (r >= 0) r = sd_bus_negotiate_fds(b, 0);
  if (r >= 0) r = sd_bus_start(b);
  if (r >= 0) r = WaitForHello(b, timeout);
  const char* unique = nullptr;
  if (r >= 0) r = sd_bus_get_unique_name(b, &unique);
  if (r < 0) {
    sd_bus_close_unref(b);  // not flushed: that would wait for the bus all over again
    return fail(r);
  }
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) {
    int e = errno;
    sd_bus_flush_close_unref(b);
    return fail(-e);
  }

  auto impl = std::make_shared<Impl>();
  impl->bus = b;
  impl->address = address;
  impl->unique_name = unique != nullptr ? unique : "";
  impl->event_fd = efd;
  try {
    Impl* raw = impl.get();
    impl->loop = std::thread([raw] { raw->LoopMain(); });
  } catch (const std::system_error& e) {
    impl->running = false;
    return base::Fail("connect " + address + ": starting loop thread: " + e.what());
  }
  impl->loop_id = impl->loop.get_id();
  return std::shared_ptr<Connection>(new Connection(std::move(impl)));
}

const std::string& Connection::Address() const { return impl_->address; }
const std::string& Connection::UniqueName() const { return impl_->unique_name; }
bool Connection::IsOpen() const { return impl_->open; }

void Connection::OnLost(std::function<void()> callback) {
  {
    std::lock_guard lock(impl_->lost_mu);
    if (!impl_->lost) {
      impl_->on_lost = std::move(callback);
      return;
    }
  }
  if (callback) std::thread(std::move(callback)).detach();
}

base::Result<void> Connection::Close() {
  impl_->RequestStopAndJoin();
  int r;
  {
    std::lock_guard lock(impl_->join_mu);
    r = std::exchange(impl_->close_result, 0);
  }
  if (r < 0) return base::Fail("closing bus connection: " + ErrnoText(r));
  return base::Ok();
}

base::Result<void> Connection::Flush() {
  Impl* impl = impl_.get();
  return impl->RunSync<void>([impl]() -> base::Result<void> {
    if (impl->closed) return base::Fail(ErrClosed);
    int r = sd_bus_flush(impl->bus);
    if (r < 0) return base::Fail("flush: " + ErrnoText(r));
    return base::Ok();
  });
}

base::Result<std::vector<Value>> Connection::Call(std::stop_token stop, const MethodCall& call,
                                                  std::chrono::milliseconds timeout) {
  return impl_->Call(std::move(stop), call, timeout);
}

base::Result<void> Connection::Emit(std::string_view path, std::string_view interface, std::string_view member,
                                    std::vector<Value> args) {
  return impl_->Emit(std::string(path), std::string(interface), std::string(member), std::move(args));
}

base::Result<void> Connection::Export(std::string_view path, std::string_view interface, std::vector<Method> methods) {
  return impl_->Export(std::string(path), std::string(interface), std::move(methods));
}

base::Result<void> Connection::ExportIntrospection(std::string_view path, std::string xml) {
  return impl_->ExportIntrospection(std::string(path), std::move(xml));
}

base::Result<MatchId> Connection::AddMatch(const MatchRule& rule, std::shared_ptr<SignalQueue> queue,
                                           std::stop_token stop) {
  return impl_->AddMatch(rule, std::move(queue), std::move(stop));
}

base::Result<void> Connection::RemoveMatch(MatchId id) { return impl_->RemoveMatch(id); }

// ---- shared connections ----

base::Result<std::string> BusAddress(BusKind kind) {
  if (kind == BusKind::kSystem) {
    const char* a = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (a != nullptr && *a != '\0') return std::string(a);
    return std::string("unix:path=/run/dbus/system_bus_socket");
  }
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (a != nullptr && *a != '\0') return std::string(a);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime != '\0') return "unix:path=" + std::string(runtime) + "/bus";
  return base::Fail("no session bus address: DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR are not set");
}

namespace {

std::mutex g_shared_mu;  // guards the maps below

// Never destroyed: shared connections live until the process ends, and no
// static destructor closes them while other threads may still use them.
std::map<std::string, std::shared_ptr<Connection>>& SharedConnections() {
  static auto* shared = new std::map<std::string, std::shared_ptr<Connection>>();
  return *shared;
}
std::map<std::string, std::shared_ptr<Connection>>& OwnCallConnections() {
  static auto* own = new std::map<std::string, std::shared_ptr<Connection>>();
  return *own;
}

// The open connection to `address` in `connections`, connecting when there is none.
base::Result<std::shared_ptr<Connection>> OpenOnce(std::map<std::string, std::shared_ptr<Connection>>& connections,
                                                   const std::string& address,
                                                   std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout) {
  std::lock_guard lock(g_shared_mu);
  auto it = connections.find(address);
  if (it != connections.end() && it->second->IsOpen()) return it->second;
  auto conn = Connection::Open(address, connect_timeout);
  if (!conn) return conn;
  connections[address] = *conn;
  return conn;
}

}  // namespace

base::Result<std::shared_ptr<Connection>> SharedAt(const std::string& address,
                                                   std::chrono::milliseconds connect_timeout) {
  return OpenOnce(SharedConnections(), address, connect_timeout);
}

base::Result<std::shared_ptr<Connection>> OwnCallsAt(const std::string& address) {
  return OpenOnce(OwnCallConnections(), address);
}

void LetOneUserUseAllCallThreads() { internal::CallScheduler::Shared().LetOneUserUseAllThreads(); }

base::Result<std::shared_ptr<Connection>> Shared(BusKind kind, std::chrono::milliseconds connect_timeout) {
  auto address = BusAddress(kind);
  if (!address) return std::unexpected(address.error());
  return SharedAt(*address, connect_timeout);
}

base::Result<std::shared_ptr<Connection>> OwnCalls(BusKind kind) {
  auto address = BusAddress(kind);
  if (!address) return std::unexpected(address.error());
  return OwnCallsAt(*address);
}

}  // namespace bus
