// A loopback HTTP (or HTTPS) server for the backend's tests: each request
// target is answered from a table, and every request is recorded.
#pragma once

#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/command.h"

namespace appimage::testutil {

struct Answer {
  int status = 200;
  std::string body{};
  std::string location{};  // a redirect when set
  bool chunked = false;    // no declared length
  bool endless = false;    // the body again and again, no declared length, until the client goes
  // Sends this many bytes of the body, then waits until the server stops.
  std::size_t stall_after = std::string::npos;
  // With stall_after: closes the connection there instead of waiting.
  bool cut = false;
};

// Clears the proxy variables libcurl reads, so loopback requests go direct.
inline void ClearProxyVariables() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"}) {
    ::unsetenv(name);
  }
}

// A certificate for 127.0.0.1 made by openssl for one test run.
struct TestCertificate {
  std::string dir, cert, key;

  static std::unique_ptr<TestCertificate> Make(const std::string& dir) {
    auto cert = std::make_unique<TestCertificate>();
    cert->dir = dir;
    cert->cert = dir + "/cert.pem";
    cert->key = dir + "/key.pem";
    auto made = testing_support::RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                             cert->key, "-out", cert->cert, "-days", "1", "-subj", "/CN=127.0.0.1",
                                             "-addext", "subjectAltName=IP:127.0.0.1"});
    if (!made || made->exit_code != 0) return nullptr;
    return cert;
  }
};

class LoopbackServer {
 public:
  // Plain HTTP, or HTTPS with the certificate.
  explicit LoopbackServer(const TestCertificate* tls = nullptr) {
    if (tls != nullptr) {
      server_ = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
      scheme_ = "https";
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    stopping_ = true;
    server_->stop();
    thread_.join();
  }

  void Set(const std::string& target, Answer answer) {
    std::lock_guard lock(mu_);
    answers_[target] = std::move(answer);
  }
  // The next request of `target` gets `answer`, later ones the table's.
  void SetOnce(const std::string& target, Answer answer) {
    std::lock_guard lock(mu_);
    once_[target] = std::move(answer);
  }
  // The targets requested so far, in order.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Count(const std::string& target) {
    int n = 0;
    for (const auto& r : Requests()) n += r == target;
    return n;
  }
  std::string Base() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  std::string URL(const std::string& target) const { return Base() + target; }

 private:
  void Serve(const httplib::Request& req, httplib::Response& res) {
    Answer answer{404, "no route"};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req.target);
      if (auto it = once_.find(req.target); it != once_.end()) {
        answer = std::move(it->second);
        once_.erase(it);
      } else if (auto it = answers_.find(req.target); it != answers_.end()) {
        answer = it->second;
      }
    }
    res.status = answer.status;
    if (!answer.location.empty()) res.set_header("Location", answer.location);
    if (answer.stall_after != std::string::npos) {
      res.set_content_provider(answer.body.size(), "application/octet-stream",
                               [this, answer](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < answer.stall_after) {
                                   sink.write(answer.body.data(), answer.stall_after);
                                   return true;
                                 }
                                 while (!stopping_ && !answer.cut) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 }
                                 return false;
                               });
    } else if (answer.endless) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [this, body = answer.body](size_t, httplib::DataSink& sink) {
                                         return !stopping_ && sink.write(body.data(), body.size());
                                       });
    } else if (answer.chunked) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [body = answer.body](size_t, httplib::DataSink& sink) {
                                         sink.write(body.data(), body.size());
                                         sink.done();
                                         return true;
                                       });
    } else {
      res.set_content(answer.body, "application/octet-stream");
    }
  }

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, Answer> once_;
  std::vector<std::string> requests_;
};

}  // namespace appimage::testutil
