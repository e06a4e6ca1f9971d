// HTTP and HTTPS requests over libcurl for the catalogue, search, statistics
// and download clients.
//
// Every response with a status is a result, whatever the status; errors are
// reserved for requests that got no complete response: a bad address, a
// refused scheme, a connection or TLS failure, a time-out (ErrDeadlineExceeded
// in the chain), a cancellation (ErrCanceled), a body over the size cap
// (ErrBodyTooLarge) or a stream handler's own error. Error texts never show the
// user information of an address ("user:password@").
//
// Only http and https are spoken, also across redirects. The exchange runs on
// the calling thread; a stop token aborts it at once, from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors.h"
#include "pkg/base/error.h"

namespace platform {

// Sets libcurl up for the whole process. Call it from main before any thread
// starts; later calls do nothing and return the first call's result.
base::Result<void> InitHttp();

// The response body grew past the client's cap.
extern const base::Error ErrBodyTooLarge;
// The request was refused before anything was sent (an address that does not parse).
extern const base::Error ErrInvalidRequest;

enum class ProxyMode {
  kEnvironment,  // http_proxy, https_proxy, all_proxy and no_proxy as libcurl reads them
  kNone,         // always connect directly
};

struct HttpClientOptions {
  // The whole exchange: connecting, redirects and reading the body. Zero: no limit.
  std::chrono::milliseconds timeout{0};
  // Connecting, TLS handshake included. Zero: libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // From the start of each request until its response head has arrived. Zero: no limit.
  std::chrono::milliseconds header_timeout{0};
  ProxyMode proxy = ProxyMode::kEnvironment;
  // Sent as "User-Agent" unless the request names its own; empty: no such header.
  std::string user_agent{};
  int max_redirects = 10;
  // Cap on a body that Fetch collects in memory; zero: no cap. Stream has none.
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  // A file of trusted certificates in place of the system's (tests with
  // their own certificate authority); empty: the system's.
  std::string ca_file{};
  // An https request follows redirects to https addresses only.
  bool refuse_https_downgrade = false;
  // A transfer slower than `low_speed_bytes` per second for `low_speed_time`
  // fails with ErrDeadlineExceeded; a zero time sets no such limit.
  std::int64_t low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{0};
};

enum class HttpMethod { kGet, kHead, kPost };

struct HttpHeader {
  std::string name{};
  std::string value{};
};

struct HttpRequest {
  HttpMethod method = HttpMethod::kGet;
  std::string url{};
  std::vector<HttpHeader> headers{};  // sent as given
  std::string body{};                 // sent with kPost
  // HTTP basic authentication, when the user name is not empty.
  std::string username{};
  std::string password{};
  // Replaces the client's overall time-out for this request.
  std::optional<std::chrono::milliseconds> timeout{};
};

struct HttpResponseHead {
  long status = 0;
  std::vector<HttpHeader> headers{};  // of the final response, in the order received
  std::int64_t content_length = -1;  // as declared by the response; -1 when it declares none

  // The first value of a header, matched without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct HttpResponse : HttpResponseHead {
  std::string body{};
};

// Receivers of a streamed response, called on the calling thread. An error
// from either ends the transfer, and Stream returns that error.
struct HttpStreamHandlers {
  // Once, when the final response's head is in, before any of its body.
  std::function<base::Result<void>(const HttpResponseHead& head)> on_head{};
  // For each piece of the body, in order.
  std::function<base::Result<void>(std::string_view data)> on_data{};
};

// Holds only settings: any number of threads may use one client at once.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});

  // The whole response, its body collected in memory.
  base::Result<HttpResponse> Fetch(const HttpRequest& request, std::stop_token stop) const;

  // The response handed out piece by piece, for bodies that go to a file.
  base::Result<HttpResponseHead> Stream(const HttpRequest& request, const HttpStreamHandlers& handlers,
                                        std::stop_token stop) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  HttpClientOptions options_;
};

}  // namespace platform
