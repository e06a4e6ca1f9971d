// Linked into every program that uses cpp-httplib when the build runs under
// ThreadSanitizer (cmake/Dependencies.cmake).
//
// The distribution's cpp-httplib is uninstrumented. Its server builds tables
// in function-local statics (the request methods it knows, the patterns of a
// Range header) on the first request that needs them, and checks their guards
// inline: a worker thread that reads a table another worker built shows the
// sanitizer no publication, and it reports a race between the library's own
// calls into the C library. So, before main, the program serves one such
// request on its main thread itself; every thread that serves later starts
// after the tables exist. Nothing is suppressed, so the tests' handlers, which
// run on the library's threads, stay checked.
#include <httplib.h>

#include <chrono>
#include <functional>
#include <thread>

#include "testing/patience.h"

namespace {

// Serves each connection on the thread that accepted it.
class OnTheListeningThread : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

bool ServeOneRequestHere() {
  httplib::Server server;
  server.new_task_queue = [] { return new OnTheListeningThread; };
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return false;
  std::thread client([&] {
    const auto deadline = std::chrono::steady_clock::now() + testing_support::kPatience;
    while (!server.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
      httplib::Client connection("127.0.0.1", port);
      (void)connection.Get("/", httplib::Headers{{"Range", "bytes=0-0"}});
    }
    server.stop();
  });
  server.listen_after_bind();
  client.join();
  return true;
}

[[maybe_unused]] const bool kServedOnce = ServeOneRequestHere();

}  // namespace
