// A TCP connection whose every wait has a deadline and ends at once when the
// caller's stop token is signalled.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace providers {

using Deadline = std::chrono::steady_clock::time_point;

class TcpConnection {
 public:
  // Looks the host up and connects to the first address that answers, all
  // within `timeout`. A time-out carries ErrDeadlineExceeded, a stop ErrCanceled.
  static base::Result<TcpConnection> Dial(const std::string& host, std::uint16_t port,
                                          std::chrono::milliseconds timeout, std::stop_token stop);

  TcpConnection(TcpConnection&& other) noexcept;
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;
  ~TcpConnection();

  base::Result<void> WriteAll(std::string_view data, Deadline deadline, std::stop_token stop);
  // Reads what is there, waiting for at least one byte; 0 at the end of the stream.
  base::Result<std::size_t> ReadSome(char* buffer, std::size_t size, Deadline deadline, std::stop_token stop);

  // The numeric address of the other end ("127.0.0.1", "::1").
  std::string PeerHost() const;

  void Close();

 private:
  explicit TcpConnection(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace providers
