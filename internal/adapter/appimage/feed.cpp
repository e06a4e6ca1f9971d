#include "internal/adapter/appimage/feed.h"

#include <absl/time/clock.h>

#include <optional>
#include <variant>

#include "internal/adapter/appimage/adapter.h"
#include "internal/adapter/appimage/download.h"
#include "internal/platform/errors.h"
#include "internal/platform/url_redaction.h"
#include "pkg/base/memory.h"

namespace appimage {

namespace {

constexpr std::size_t kMaxFeedBytes = 64 * 1024 * 1024;

// Go's text of a time: "2024-05-01 10:00:00.5 +0000 UTC".
std::string RefreshTime(absl::Time t) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%E*S +0000 UTC", t, absl::UTCTimeZone());
}

// The body of a 200 answer. A failure after the head has come in is one of
// reading the body.
base::Result<std::string> FetchFeed(std::stop_token stop, const platform::HttpClient& client, const std::string& url) {
  const std::string shown = platform::RedactURL(url);
  std::string body;
  bool head_in = false;
  std::optional<base::Error> bad_status;
  platform::HttpStreamHandlers handlers;
  handlers.on_head = [&](const platform::HttpResponseHead& head) -> base::Result<void> {
    head_in = true;
    if (head.status == 200) {
      if (head.content_length > 0) body.reserve(std::min<std::size_t>(head.content_length, kMaxFeedBytes));
      return base::Ok();
    }
    bad_status = base::Error("fetch " + shown + ": status " + std::to_string(head.status));
    return base::Fail(*bad_status);
  };
  handlers.on_data = [&](std::string_view data) -> base::Result<void> {
    if (body.size() + data.size() > kMaxFeedBytes) {
      return base::Fail(base::Error::WithCause("feed exceeds " + std::to_string(kMaxFeedBytes) + " bytes",
                                               platform::ErrBodyTooLarge));
    }
    body.append(data);
    return base::Ok();
  };
  auto head = client.Stream(platform::HttpRequest{.url = url}, handlers, std::move(stop));
  if (bad_status) return base::Fail(*bad_status);
  if (!head) {
    return base::Fail(head_in ? base::Wrap("read body", head.error()) : RequestFailure("fetch " + shown, head.error()));
  }
  return body;
}

// fetchAndStoreFeed without handing memory back.
base::Result<void> FetchAndStore(std::stop_token stop, storage::Database& db, const std::string& url,
                                 const platform::HttpClient& client);

}  // namespace

platform::HttpClientOptions FeedClientOptions() {
  platform::HttpClientOptions options;
  options.timeout = std::chrono::seconds(60);
  options.proxy = platform::ProxyMode::kEnvironment;
  options.user_agent = "quillmoor-store/0.1";
  options.refuse_https_downgrade = true;
  return options;
}

base::Result<void> fetchAndStoreFeed(std::stop_token stop, storage::Database& db, const std::string& url,
                                     const platform::HttpClient& client) {
  auto stored = FetchAndStore(std::move(stop), db, url, client);
  // The body and the rows, each about the feed's size, are gone; a block of
  // that size sits below the allocator's mmap threshold once a larger one was
  // freed, and would otherwise stay resident for the daemon's life.
  base::ReturnFreedMemory();
  return stored;
}

namespace {

base::Result<void> FetchAndStore(std::stop_token stop, storage::Database& db, const std::string& url,
                                 const platform::HttpClient& client) {
  auto body = FetchFeed(stop, client, url.empty() ? std::string(kDefaultFeedURL) : url);
  if (!body) return base::Fail(body.error());
  auto rows = parseFeed(*body);
  if (!rows) return base::Fail(base::Wrap("parse feed", rows.error()));
  body->clear();  // the rows hold all that is stored; the body need not wait for the writes
  body->shrink_to_fit();

  bool began = false;
  bool filled = false;
  auto stored = db.WithTransaction([&](storage::Transaction& tx) -> base::Result<void> {
    began = true;
    if (auto cleared = tx.Exec("DELETE FROM appimage_catalog"); !cleared) {
      return base::Fail(base::Wrap("clear", cleared.error()));
    }
    auto insert = tx.Prepare(
        "INSERT INTO appimage_catalog (id, name, description, categories, download_url, zsync_url, homepage, "
        "icon_url, github_repo, refreshed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    if (!insert) return base::Fail(base::Wrap("prepare", insert.error()));
    // One set of parameters for every row, its texts assigned in place: the
    // room the longest row needed is kept instead of copying each row anew.
    storage::Params params(10, std::string());
    auto column = [&](std::size_t index) -> std::string& { return std::get<std::string>(params[index]); };
    column(9) = RefreshTime(absl::Now());
    auto inserted = rows->ForEach([&](const catalogRow& row) -> base::Result<void> {
      if (stop.stop_requested()) return base::Fail(platform::ErrCanceled);
      column(0).assign(row.name);
      column(1).assign(row.name);
      column(2).assign(row.description);
      CategoriesJSON(row, column(3));
      column(4).assign(row.download);  // zsync_url stays empty
      column(6).assign(row.homepage);
      column(7).assign(row.icon);
      column(8).assign(row.github);
      auto r = insert->Exec(params);
      if (!r) return base::Fail(base::Wrap("insert " + std::string(row.name), r.error()));
      return base::Ok();
    });
    if (!inserted) return inserted;
    filled = true;
    return base::Ok();
  });
  if (stored) return base::Ok();
  if (!began) return base::Fail(base::Wrap("begin tx", stored.error()));
  if (filled) return base::Fail(base::Wrap("commit", stored.error()));
  return base::Fail(stored.error());
}

}  // namespace

}  // namespace appimage
