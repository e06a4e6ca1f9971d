// Fetching an AppImage into its staging file: one pass over the data that
// writes it, hashes it and reports progress.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>

#include "internal/platform/http_client.h"
#include "pkg/base/error.h"

namespace appimage {

// The client of AppImage downloads: direct connections (no proxy), 10 s to
// connect with the TLS handshake, 30 s for the response head, no overall
// limit while data flows, at most 10 redirects and never from https to
// http, the store's user agent, and a failure when fewer than 1 KiB per
// second arrive for `stall_limit`.
platform::HttpClientOptions DownloadClientOptions(std::chrono::seconds stall_limit);

// A request that got no answer: "request: <cause>" when it could not be
// built (an address that does not parse), else "<context>: <cause>".
base::Error RequestFailure(const std::string& context, const base::Error& cause);

// Reports the share of a download read so far, once per whole percent.
class progressReader {
 public:
  using Report = std::function<void(double fraction)>;
  // `total` is the declared length; zero or less reports nothing.
  progressReader(std::int64_t total, Report report) : total_(total), report_(std::move(report)) {}
  void Read(std::size_t count);

 private:
  std::int64_t total_;
  Report report_;
  std::int64_t seen_ = 0;
  int lastPct_ = -1;
};

// The most a download may bring when its release declares no size: far
// beyond any real AppImage, short of filling a disk with an endless answer.
inline constexpr std::int64_t kMaxDownloadBytes = std::int64_t{8} << 30;

// The bytes a download may bring: the size its release declared when there is
// one (greater than 0) within `ceiling`, else `ceiling`.
std::int64_t DownloadLimit(std::int64_t declared, std::int64_t ceiling);

struct Fetched {
  std::string sha256;  // lower-case hexadecimal
  std::int64_t bytes = 0;
};

// GETs `url` and writes a 200 answer's body to a new file at `staging`
// (created exclusively, mode 0600, a stale file of that name removed first).
// Nothing is written for any other status. An answer that declares more than
// `limit` bytes, or brings more, fails with ErrBodyTooLarge in the chain.
// Errors: "request: <cause>", "get <url>: <cause>", "get <url>: status N",
// "get <url>: larger than N bytes", "mkdir: ...", "open <path>: ...",
// "write <path>: ..."; addresses in them carry no credentials. On failure no
// file is left.
base::Result<Fetched> downloadTo(std::stop_token stop, const platform::HttpClient& client, const std::string& url,
                                 const std::string& staging, std::int64_t limit,
                                 const progressReader::Report& report);

// Copies the open file `source_fd` (opened from `source_path`) to a new file
// at `staging` as downloadTo does. Errors: "mkdir: ...", "open <staging>:
// ...", "write <staging>: ..." (a failed read included).
base::Result<Fetched> copyTo(int source_fd, const std::string& source_path, const std::string& staging);

}  // namespace appimage
