// The TCP connection's waits against a loopback listener of the test's own.
#include "internal/adapter/appimage/providers/tcp_connection.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>

#include "internal/adapter/appimage/providers/silent_listener_test_util.h"
#include "internal/platform/errors.h"
#include "testing/patience.h"

namespace {

// Runs once, right after the next close() of this program has closed its descriptor.
std::atomic<std::function<void(int)>*> after_close{nullptr};

}  // namespace

// This program's close(): the C library's, then the hook, so that a test can
// act in the instant a descriptor's number becomes free.
extern "C" int close(int fd) {
  using CloseFn = int (*)(int);
  static const auto real_close = reinterpret_cast<CloseFn>(::dlsym(RTLD_NEXT, "close"));
  const int result = real_close(fd);
  if (std::function<void(int)>* hook = after_close.exchange(nullptr)) (*hook)(fd);
  return result;
}

namespace providers {
namespace {

using namespace std::chrono_literals;

using testutil::SilentListener;

// A stop that comes as a wait ends, just when the wait's own descriptor has
// been closed and another file has taken its number, writes nothing into that
// file.
TEST(TcpConnectionTest, AStopAsAWaitEndsWritesIntoNoOtherFile) {
  SilentListener listener;
  auto conn = TcpConnection::Dial("127.0.0.1", listener.port(), testing_support::kPatience, {});
  ASSERT_TRUE(conn.has_value()) << conn.error().Text();

  std::stop_source stop;
  int victim = -1;
  int freed = -1;
  std::function<void(int)> reuse_and_stop = [&](int fd) {
    freed = fd;
    victim = ::memfd_create("victim", MFD_CLOEXEC);  // the lowest free number: the one just closed
    stop.request_stop();
  };
  after_close.store(&reuse_and_stop);
  char byte = 0;
  auto read = conn->ReadSome(&byte, 1, std::chrono::steady_clock::now() + 50ms, stop.get_token());
  after_close.store(nullptr);

  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().Is(platform::ErrDeadlineExceeded)) << read.error().Text();
  ASSERT_GE(victim, 0) << "the wait closed no descriptor";
  ASSERT_EQ(victim, freed) << "the file did not take the closed descriptor's number";
  struct stat st {};
  ASSERT_EQ(::fstat(victim, &st), 0);
  EXPECT_EQ(st.st_size, 0) << "the stop wrote into the file that took the wait's descriptor number";
  ::close(victim);
}

}  // namespace
}  // namespace providers
