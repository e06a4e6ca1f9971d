/*
 * Opens a TCP connection and moves bytes over it with non-blocking sockets, so that a thread only
 * ever blocks where a deadline or a stop can end the wait. Dial resolves the host, then tries the
 * addresses in turn under one shared deadline. Connecting, reading and writing all wait through
 * WaitFor, which polls the socket together with an event descriptor that the stop callback writes
 * to. The name lookup waits on a condition variable instead. The connection owns its descriptor,
 * and -1 marks one that has none.
 */
#include "internal/adapter/appimage/providers/tcp_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/errors.h"

namespace providers {
namespace {

using Clock = std::chrono::steady_clock;

std::string ErrnoText(int e) { return std::strerror(e); }

base::Error TimedOut() { return base::Error::WithCause("i/o timeout", platform::ErrDeadlineExceeded); }

// Polls `fd` for `events` and `wake` for a stop until one of them is ready,
// the deadline passes or the stop token is signalled.
base::Result<void> PollUntil(int fd, short events, int wake, Deadline deadline, const std::stop_token& stop) {
  while (true) {
    // Checked on every round, because a stop shows up only as the wake descriptor becoming
    // readable: poll returns, the socket has no events, and the loop comes back here.
    if (stop.stop_requested()) return base::Fail(platform::ErrCanceled);
    // Rounded up, so that 0.4 ms left counts as 1 ms and not as a deadline already passed.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return base::Fail(TimedOut());
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    // The cap keeps the cast within int however far away the deadline is. With 90,000 ms left, the
    // first poll lasts at most 60,000 ms and the next round waits for the rest.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready < 0 && errno != EINTR) return base::Fail("poll: " + ErrnoText(errno));
    if (ready > 0 && fds[0].revents != 0) return base::Ok();  // ready, or an error the next call reports
  }
}

// Waits until `fd` is ready for `events`, the deadline passes or the stop
// token is signalled.
base::Result<void> WaitFor(int fd, short events, Deadline deadline, std::stop_token stop) {
  // An eventfd keeps its count until it is read, so a stop that arrives before poll begins still
  // wakes it.
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return base::Fail("eventfd: " + ErrnoText(errno));
  base::Result<void> result = base::Ok();
  {
    // If the stop was requested earlier, the callback runs right here in the constructor, and
    // PollUntil then returns the cancellation on its first check.
    const std::stop_callback on_stop(stop, [wake] {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(wake, &one, sizeof one);
    });
    result = PollUntil(fd, events, wake, deadline, stop);
  }
  // Only now that no stop can write to it any more (the callback's end waits
  // for one under way): closed earlier, its number could be another thread's
  // newly opened file by the time the write comes.
  ::close(wake);
  return result;
}

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::vector<Address> AddressesOf(const addrinfo* list) {
  std::vector<Address> addresses;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Address address;
    // Copied by value, so the result stays valid after the caller frees the resolver's list.
    std::memcpy(&address.storage, ai->ai_addr, ai->ai_addrlen);
    address.length = ai->ai_addrlen;
    addresses.push_back(address);
  }
  return addresses;
}

// The lookup runs on a thread of its own, since the resolver cannot be
// interrupted; a caller that gives up leaves it to finish alone.
base::Result<std::vector<Address>> Lookup(const std::string& host, std::uint16_t port, Deadline deadline,
                                          std::stop_token stop) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  addrinfo* numeric = nullptr;
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &numeric) == 0) {
    auto addresses = AddressesOf(numeric);
    ::freeaddrinfo(numeric);
    return addresses;
  }

  struct Pending {
    std::mutex mu;
    std::condition_variable_any done_cv;
    bool done = false;
    int code = 0;
    std::vector<Address> addresses;
  };
  // Shared between the caller and the detached thread: whichever finishes last frees it. The
  // thread also captures its own copies of the host and service, since the caller's may be gone
  // before the resolver returns.
  auto pending = std::make_shared<Pending>();
  std::thread([pending, host, service] {
    addrinfo lookup_hints{};
    lookup_hints.ai_socktype = SOCK_STREAM;
    lookup_hints.ai_flags = AI_NUMERICSERV | AI_ADDRCONFIG;
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(host.c_str(), service.c_str(), &lookup_hints, &found);
    // Locked only after the resolver has returned; holding the mutex during the lookup would keep
    // a caller whose deadline has passed from leaving its wait.
    std::lock_guard lock(pending->mu);
    pending->code = code;
    if (code == 0) {
      pending->addresses = AddressesOf(found);
      ::freeaddrinfo(found);
    }
    pending->done = true;
    pending->done_cv.notify_all();
  }).detach();

  std::unique_lock lock(pending->mu);
  // False means that the stop or the deadline came first; the stop token tells the two apart.
  if (!pending->done_cv.wait_until(lock, stop, deadline, [&] { return pending->done; })) {
    if (stop.stop_requested()) return base::Fail(platform::ErrCanceled);
    return base::Fail(base::Error::WithCause("lookup " + host + ": i/o timeout", platform::ErrDeadlineExceeded));
  }
  if (pending->code != 0) return base::Fail("lookup " + host + ": " + ::gai_strerror(pending->code));
  if (pending->addresses.empty()) return base::Fail("lookup " + host + ": no address");
  return std::move(pending->addresses);
}

std::string NumericHost(const sockaddr_storage& storage) {
  char text[INET6_ADDRSTRLEN] = {};
  if (storage.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(storage).sin_addr, text, sizeof text);
  } else if (storage.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr, text, sizeof text);
  }
  // Any other address family leaves the buffer zeroed and yields an empty string.
  return text;
}

// One connection attempt; the socket stays non-blocking.
base::Result<int> ConnectTo(const Address& address, Deadline deadline, std::stop_token stop) {
  const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail("socket: " + ErrnoText(errno));
  // A non-blocking connect normally reports EINPROGRESS, which means that the attempt is under way
  // and not that it failed.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 && errno != EINPROGRESS) {
    // Saved first, because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return base::Fail(ErrnoText(e));
  }
  if (auto ready = WaitFor(fd, POLLOUT, deadline, stop); !ready) {
    ::close(fd);
    return base::Fail(ready.error());
  }
  // A socket becomes writable when the attempt ends, whether it succeeded or not; SO_ERROR holds
  // the actual outcome, 0 for success.
  int so_error = 0;
  socklen_t length = sizeof so_error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length);
  if (so_error != 0) {
    ::close(fd);
    return base::Fail(ErrnoText(so_error));
  }
  return fd;
}

}  // namespace

base::Result<TcpConnection> TcpConnection::Dial(const std::string& host, std::uint16_t port,
                                                std::chrono::milliseconds timeout, std::stop_token stop) {
  // One deadline covers the lookup and all attempts, so an address that is slow to answer uses up
  // the time left for those after it.
  const Deadline deadline = Clock::now() + timeout;
  auto addresses = Lookup(host, port, deadline, stop);
  if (!addresses) return base::Fail(addresses.error());
  std::optional<base::Error> last;
  for (const Address& address : *addresses) {
    auto fd = ConnectTo(address, deadline, stop);
    if (fd) return TcpConnection(*fd);
    const std::string where = NumericHost(address.storage) + ":" + std::to_string(port);
    last = base::Wrap("connect " + where, fd.error());
    // A refused address leads to the next one, but a stop or a passed deadline would end every
    // later attempt too.
    if (fd.error().Is(platform::ErrCanceled) || fd.error().Is(platform::ErrDeadlineExceeded)) break;
  }
  // Always set here: a successful lookup has at least one address, and each failed attempt records
  // its error.
  return base::Fail(*last);
}

TcpConnection::TcpConnection(TcpConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TcpConnection::~TcpConnection() { Close(); }

void TcpConnection::Close() {
  // The member becomes -1 in the same step, so a second Close or the destructor does not close a
  // number that may by then belong to another file.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

base::Result<void> TcpConnection::WriteAll(std::string_view data, Deadline deadline, std::stop_token stop) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a connection closed by the peer an EPIPE error instead of a SIGPIPE,
    // which by default ends the process. A partial write only shortens what is left to send.
    const ssize_t written = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (written > 0) {
      data.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno != EAGAIN && errno != EINTR) return base::Fail("write: " + ErrnoText(errno));
    if (auto ready = WaitFor(fd_, POLLOUT, deadline, stop); !ready)
      return base::Fail(base::Wrap("write", ready.error()));
  }
  return base::Ok();
}

base::Result<std::size_t> TcpConnection::ReadSome(char* buffer, std::size_t size, Deadline deadline,
                                                  std::stop_token stop) {
  while (true) {
    // Reads before waiting, so data that has already arrived is returned even when the deadline
    // has passed.
    const ssize_t got = ::recv(fd_, buffer, size, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EAGAIN && errno != EINTR) return base::Fail("read: " + ErrnoText(errno));
    if (auto ready = WaitFor(fd_, POLLIN, deadline, stop); !ready) return base::Fail(base::Wrap("read", ready.error()));
  }
}

std::string TcpConnection::PeerHost() const {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  // An empty string tells the caller that the peer's address could not be read, for example after
  // Close.
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return {};
  return NumericHost(storage);
}

}  // namespace providers
