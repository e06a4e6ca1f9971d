// What the tests of a daemon under a flood of calls share: a tool that never
// answers, and waiting for what the daemon then does.
#pragma once

#include <chrono>
#include <cstddef>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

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

}  // namespace testing_support
