// What the tests of a daemon under a flood of calls share: a tool that never
// answers, calls left waiting on one connection while others are sent behind
// them, and waiting for what the daemon then does.
#pragma once

#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <future>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pkg/bus/connection.h"

namespace testing_support {

// A stand-in `flatpak` whose "search" never answers, as when a remote's server
// accepts connections and never replies. Each search adds a line to the file
// "searches" beside the script's directory.
inline constexpr char kHangingFlatpak[] = R"(#!/bin/sh
for a in "$@"; do
  case "$a" in
    --version) echo "Flatpak 1.14.4"; exit 0 ;;
    search) echo "$*" >> "$(dirname "$0")/../searches"; exec sleep 600 ;;
  esac
done
exit 0
)";

// Polls `done` until it holds or `timeout` has passed.
inline bool Within(std::chrono::seconds timeout, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The lines of a text file (0 when it does not exist).
inline std::size_t LinesOf(const std::string& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

using Reply = base::Result<std::vector<bus::Value>>;

// Calls on one connection that a test leaves waiting: `count` copies of `call`,
// each from a thread of its own. Destroying it gives up on their replies.
class WaitingCalls {
 public:
  WaitingCalls(bus::Connection& conn, const bus::MethodCall& call, int count) {
    for (int i = 0; i < count; ++i) {
      replies_.push_back(std::async(std::launch::async, [&conn, call, stop = give_up_.get_token()] {
        return conn.Call(stop, call);
      }));
    }
  }
  ~WaitingCalls() { give_up_.request_stop(); }  // then each reply's future ends its thread
  WaitingCalls(const WaitingCalls&) = delete;
  WaitingCalls& operator=(const WaitingCalls&) = delete;

 private:
  std::stop_source give_up_;
  std::vector<std::future<Reply>> replies_;
};

// Sends all of `calls` at once on `conn` and gives their replies in order;
// a call not answered within `patience` gives bus::ErrCanceled.
inline std::vector<Reply> RepliesWithin(bus::Connection& conn, const std::vector<bus::MethodCall>& calls,
                                        std::chrono::seconds patience) {
  std::stop_source give_up;
  std::vector<std::future<Reply>> pending;
  for (const bus::MethodCall& call : calls) {
    pending.push_back(std::async(std::launch::async, [&conn, call, stop = give_up.get_token()] {
      return conn.Call(stop, call);
    }));
  }
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (auto& reply : pending) {
    if (reply.wait_until(deadline) != std::future_status::ready) break;
  }
  give_up.request_stop();
  std::vector<Reply> replies;
  for (auto& reply : pending) replies.push_back(reply.get());
  return replies;
}

}  // namespace testing_support
