/*
 * Accepts clients on a Unix stream socket without reading from them or writing to them, so they
 * stay waiting. WaitForClient takes one connection per call into clients_, and Close drops them
 * all.
 */
#include "testing/silent_bus.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>

#include "testing/spawn.h"

namespace testing_support {

base::Result<std::unique_ptr<SilentBus>> SilentBus::Start(const std::string& path) {
  std::unique_ptr<SilentBus> bus(new SilentBus());
  bus->path_ = path;
  sockaddr_un addr{};
  // Leaves room for the closing zero byte: sun_path has 108 bytes on Linux, so 107 characters are
  // the most that fit.
  if (path.size() >= sizeof(addr.sun_path)) return base::Fail("silent bus: path too long: " + path);
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
  bus->listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // bind creates the file under the umask, so the mode is widened before listen lets anyone
  // connect.
  if (bus->listener_ < 0 || ::bind(bus->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(path.c_str(), 0666) != 0 || ::listen(bus->listener_, 8) != 0) {
    return base::Fail("silent bus " + path + ": " + ErrnoText(errno));
  }
  return bus;
}

SilentBus::~SilentBus() {
  Close();
  ::unlink(path_.c_str());
}

bool SilentBus::WaitForClient(std::chrono::milliseconds timeout) {
  pollfd p{listener_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (client < 0) return false;
  clients_.push_back(client);
  return true;
}

// Can be called again, as the destructor does: the list is then empty and listener_ is -1.
void SilentBus::Close() {
  for (int fd : clients_) ::close(fd);
  clients_.clear();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

}  // namespace testing_support
