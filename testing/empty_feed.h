// A loopback server with an empty AppImage catalogue feed, for end-to-end
// tests of other backends: tamsel's "Refresh" refreshes every backend, and the
// AppImage backend's default feed is on the internet.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace testing_support {

class EmptyAppImageFeed {
 public:
  EmptyAppImageFeed() {
    server_.Get("/feed.json", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"items":[]})", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~EmptyAppImageFeed() {
    server_.stop();
    thread_.join();
  }
  EmptyAppImageFeed(const EmptyAppImageFeed&) = delete;
  EmptyAppImageFeed& operator=(const EmptyAppImageFeed&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/feed.json"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace testing_support
