/*
 * Streams the body of an HTTP answer, or the bytes of an open file, into a staging file that is
 * hashed and counted in the same pass. In downloadTo the work happens in two handlers: the head
 * handler judges the answer and creates the file, then the data handler bounds, writes and reports
 * each chunk. copyTo drives the same StagingFile from a plain read loop. Both end in Keep, and an
 * earlier return leaves the removal of the file to the StagingFile destructor.
 */
#include "internal/adapter/appimage/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "internal/adapter/appimage/names.h"
#include "internal/platform/atomic_file.h"
#include "internal/platform/sha256.h"
#include "internal/platform/url_redaction.h"

namespace appimage {

namespace {

constexpr std::int64_t kStallBytesPerSecond = 1024;

// The staging file being written: created exclusively, removed unless kept.
class StagingFile {
 public:
  explicit StagingFile(std::string path) : path_(std::move(path)) {}
  // With `created_` false, whatever stands at the path is not this object's file and stays. That
  // covers an answer refused before Create ran.
  ~StagingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_ && created_) ::unlink(path_.c_str());
  }

  base::Result<void> Create() {
    // The path must contain a slash. For "/a.tmp" the cut leaves an empty string, which is turned
    // into "/".
    const std::string dir = path_.substr(0, path_.rfind('/'));
    if (auto made = platform::MakeDirectories(dir.empty() ? "/" : dir, 0755); !made) {
      return base::Fail(base::Wrap("mkdir", made.error()));
    }
    ::unlink(path_.c_str());  // left by an install that did not end
    // O_EXCL makes the open fail if another file appears at the path after the unlink, so two
    // writers never share one staging file.
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return base::Fail("open " + path_ + ": " + platform::SystemErrorText(errno));
    created_ = true;
    return base::Ok();
  }

  base::Result<void> Write(std::string_view data) {
    // Hash and count run ahead of the file when a write fails. Callers then return the error
    // without calling Keep, so the figures are not used.
    hash_.Update(data);
    bytes_ += static_cast<std::int64_t>(data.size());
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail("write " + path_ + ": " + platform::SystemErrorText(errno));
      // A write may take only part of the data: of 1000 bytes it may accept 600, and the next
      // round offers the remaining 400.
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return base::Ok();
  }

  std::int64_t bytes() const { return bytes_; }

  base::Result<Fetched> Keep() {
    // Closing can report a write error that was held back until now, so it comes before `kept_` is
    // set; after a failure the destructor still removes the file. `fd_` becomes -1 either way, or
    // the destructor would close the descriptor twice.
    if (::close(fd_) != 0) {
      fd_ = -1;
      return base::Fail("write " + path_ + ": " + platform::SystemErrorText(errno));
    }
    fd_ = -1;
    kept_ = true;
    return Fetched{hash_.HexDigest(), bytes_};
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool created_ = false;
  bool kept_ = false;
  platform::Sha256 hash_;
  std::int64_t bytes_ = 0;
};

}  // namespace

platform::HttpClientOptions DownloadClientOptions(std::chrono::seconds stall_limit) {
  platform::HttpClientOptions options;
  options.connect_timeout = std::chrono::seconds(10);
  options.header_timeout = std::chrono::seconds(30);
  options.proxy = platform::ProxyMode::kNone;
  options.user_agent = "quillmoor-store/0.1";
  options.max_redirects = 10;
  options.refuse_https_downgrade = true;
  options.low_speed_bytes = kStallBytesPerSecond;
  options.low_speed_time = stall_limit;
  return options;
}

base::Error RequestFailure(const std::string& context, const base::Error& cause) {
  return base::Wrap(cause.Is(platform::ErrInvalidRequest) ? "request" : context, cause);
}

void progressReader::Read(std::size_t count) {
  seen_ += static_cast<std::int64_t>(count);
  if (total_ <= 0 || !report_) return;
  const double fraction = std::min(1.0, static_cast<double>(seen_) / static_cast<double>(total_));
  // The cast rounds down, so 100 is reached only with the last byte. With a total of 1000, a first
  // read of 5 bytes gives 0, differs from the initial -1 and is reported; 4 more bytes still give
  // 0 and stay silent. A large read may skip several percents and reports once.
  const int pct = static_cast<int>(fraction * 100);
  if (pct == lastPct_) return;
  lastPct_ = pct;
  report_(fraction);
}

std::int64_t DownloadLimit(std::int64_t declared, std::int64_t ceiling) {
  return declared > 0 ? std::min(declared, ceiling) : ceiling;
}

base::Result<Fetched> downloadTo(std::stop_token stop, const platform::HttpClient& client, const std::string& url,
                                 const std::string& staging, std::int64_t limit,
                                 const progressReader::Report& report) {
  const std::string shown = platform::RedactURL(url);
  const base::Error too_large = base::Wrap(
      "get " + shown, base::Error::WithCause("larger than " + std::to_string(limit) + " bytes", platform::ErrBodyTooLarge));
  StagingFile file(staging);
  std::optional<progressReader> reader;
  std::optional<base::Error> local_failure;  // a failure of ours, not of the transfer
  platform::HttpStreamHandlers handlers;
  // The checks run before Create, so a refused answer does not touch the disk.
  handlers.on_head = [&](const platform::HttpResponseHead& head) -> base::Result<void> {
    if (head.status != 200) {
      local_failure = base::Error("get " + shown + ": status " + std::to_string(head.status));
      return base::Fail(*local_failure);
    }
    if (head.content_length > limit) {
      local_failure = too_large;
      return base::Fail(*local_failure);
    }
    if (auto created = file.Create(); !created) {
      local_failure = created.error();
      return base::Fail(created.error());
    }
    // The declared length is known only now. The data handler dereferences `reader` and so depends
    // on this handler having succeeded.
    reader.emplace(head.content_length, report);
    return base::Ok();
  };
  handlers.on_data = [&](std::string_view data) -> base::Result<void> {
    // Compares with the room left, which cannot go below zero as no accepted chunk exceeds it.
    // With a limit of 1000 and 900 bytes written, a chunk of 100 passes and one of 101 is refused
    // whole.
    if (static_cast<std::int64_t>(data.size()) > limit - file.bytes()) {
      local_failure = too_large;
      return base::Fail(*local_failure);
    }
    if (auto written = file.Write(data); !written) {
      local_failure = written.error();
      return base::Fail(written.error());
    }
    reader->Read(data.size());
    return base::Ok();
  };
  platform::HttpRequest request{.url = url};
  auto head = client.Stream(request, handlers, std::move(stop));
  // Comes before the check of `head`, so that an error raised in a handler is returned in its own
  // words and does not get a second "get <url>" prefix.
  if (local_failure) return base::Fail(*local_failure);
  if (!head) return base::Fail(RequestFailure("get " + shown, head.error()));
  return file.Keep();
}

// Reads from the current position of `source_fd`, moves it, and leaves the descriptor open for the
// caller. No size limit applies here.
base::Result<Fetched> copyTo(int source_fd, const std::string& source_path, const std::string& staging) {
  StagingFile file(staging);
  if (auto created = file.Create(); !created) return base::Fail(created.error());
  std::string buffer(1 << 20, '\0');
  while (true) {
    const ssize_t n = ::read(source_fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("write " + staging + ": read " + source_path + ": " + platform::SystemErrorText(errno));
    if (n == 0) break;
    if (auto written = file.Write(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written) {
      return base::Fail(written.error());
    }
  }
  return file.Keep();
}

}  // namespace appimage
