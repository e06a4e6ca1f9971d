#include "internal/adapter/appimage/feed.h"

#include <absl/time/clock.h>
#include <nlohmann/json.hpp>

#include <optional>

#include "internal/adapter/appimage/adapter.h"
#include "internal/adapter/appimage/download.h"
#include "internal/adapter/appimage/names.h"
#include "internal/platform/errors.h"
#include "internal/platform/url_redaction.h"
#include "pkg/base/text.h"
#include "pkg/storeapi/json.h"

namespace appimage {

namespace {

using nlohmann::json;

constexpr std::string_view kGithubHost = "github.com";
constexpr std::size_t kMaxFeedBytes = 64 * 1024 * 1024;

// One entry of the feed as stored.
struct feedItem {
  std::string name;
  std::string description;
  std::optional<std::vector<std::string>> categories;
  std::vector<feedLink> links;
  std::string icon;  // the first of "icons"
};

// Members are read with their JSON types checked; an absent or null member
// leaves the value empty, one of another type makes the whole feed unreadable.
class Reader {
 public:
  explicit Reader(std::string where) : where_(std::move(where)) {}

  base::Result<void> Text(const json& object, const char* key, std::string& out) const {
    const json* value = Member(object, key);
    if (value == nullptr) return base::Ok();
    if (!value->is_string()) return TypeError(key, "a text");
    out = value->get<std::string>();
    return base::Ok();
  }

  base::Result<void> Texts(const json& object, const char* key, std::optional<std::vector<std::string>>& out) const {
    const json* value = Member(object, key);
    if (value == nullptr) return base::Ok();
    if (!value->is_array()) return TypeError(key, "a list of texts");
    out.emplace();
    for (const json& item : *value) {
      if (item.is_null()) {
        out->emplace_back();
        continue;
      }
      if (!item.is_string()) return TypeError(key, "a list of texts");
      out->push_back(item.get<std::string>());
    }
    return base::Ok();
  }

  // A list of objects with two text members `first` and `second` (other
  // members are ignored), read into pairs.
  base::Result<void> Pairs(const json& object, const char* key, const char* first, const char* second,
                           std::vector<feedLink>& out) const {
    const json* value = Member(object, key);
    if (value == nullptr) return base::Ok();
    if (!value->is_array()) return TypeError(key, "a list of objects");
    for (const json& item : *value) {
      if (item.is_null()) continue;
      if (!item.is_object()) return TypeError(key, "a list of objects");
      feedLink pair;
      const Reader inner(where_ + "." + key);
      if (auto read = inner.Text(item, first, pair.type); !read) return read;
      if (auto read = inner.Text(item, second, pair.url); !read) return read;
      out.push_back(std::move(pair));
    }
    return base::Ok();
  }

  std::unexpected<base::Error> TypeError(const char* key, const char* wanted) const {
    return base::Fail(where_ + "." + key + ": expected " + wanted);
  }

 private:
  static const json* Member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
  }

  std::string where_;
};

base::Result<std::vector<feedItem>> ParseFeed(const std::string& body) {
  const json document = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return base::Fail("invalid JSON");
  if (!document.is_object()) return base::Fail("expected an object");
  std::vector<feedItem> items;
  auto list = document.find("items");
  if (list == document.end() || list->is_null()) return items;
  if (!list->is_array()) return base::Fail("items: expected a list");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const json& entry = (*list)[i];
    if (entry.is_null()) continue;
    const Reader reader("items[" + std::to_string(i) + "]");
    if (!entry.is_object()) return base::Fail("items[" + std::to_string(i) + "]: expected an object");
    feedItem item;
    std::optional<std::vector<std::string>> icons, screenshots;
    std::vector<feedLink> authors;  // read, not stored
    for (auto step : {reader.Text(entry, "name", item.name), reader.Text(entry, "description", item.description),
                      reader.Texts(entry, "categories", item.categories), reader.Texts(entry, "icons", icons),
                      reader.Texts(entry, "screenshots", screenshots),
                      reader.Pairs(entry, "links", "type", "url", item.links),
                      reader.Pairs(entry, "authors", "name", "url", authors)}) {
      if (!step) return base::Fail(step.error());
    }
    if (icons && !icons->empty()) item.icon = icons->front();
    items.push_back(std::move(item));
  }
  return items;
}

// Go's text of a time: "2024-05-01 10:00:00.5 +0000 UTC".
std::string RefreshTime(absl::Time t) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%E*S +0000 UTC", t, absl::UTCTimeZone());
}

bool IsRepoPart(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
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
    if (head.status == 200) return base::Ok();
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

}  // namespace

bool IsRepositoryName(const std::string& repo) {
  const std::size_t slash = repo.find('/');
  if (slash == std::string::npos) return false;
  return IsRepoPart(std::string_view(repo).substr(0, slash)) && IsRepoPart(std::string_view(repo).substr(slash + 1));
}

pickedLinks pickLinks(const std::vector<feedLink>& links) {
  pickedLinks picked;
  bool have_download = false;
  for (const feedLink& link : links) {
    if (link.type == "GitHub") {
      if (!picked.github.empty()) continue;
      std::string repo = link.url;
      for (const std::string& prefix : {"https://" + std::string(kGithubHost) + "/", "http://" + std::string(kGithubHost) + "/"}) {
        if (repo.starts_with(prefix)) repo = repo.substr(prefix.size());
      }
      picked.github = repo;
    } else if (link.type == "Download") {
      if (!have_download && base::ToLower(link.url).ends_with(".appimage")) {
        picked.download = link.url;
        have_download = true;
      }
    } else if (link.type == "Website" || link.type == "Homepage" || link.type == "Wikipedia") {
      if (picked.homepage.empty() && !link.url.empty()) picked.homepage = link.url;
    }
  }
  if (picked.homepage.empty() && !picked.github.empty()) {
    picked.homepage = "https://" + std::string(kGithubHost) + "/" + picked.github;
  }
  return picked;
}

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
  auto body = FetchFeed(stop, client, url.empty() ? std::string(kDefaultFeedURL) : url);
  if (!body) return base::Fail(body.error());
  auto items = ParseFeed(*body);
  if (!items) return base::Fail(base::Wrap("parse feed", items.error()));

  bool began = false;
  bool filled = false;
  auto stored = db.WithTransaction([&](storage::Transaction& tx) -> base::Result<void> {
    began = true;
    if (auto cleared = tx.Exec("DELETE FROM appimage_catalog"); !cleared) {
      return base::Fail(base::Wrap("clear", cleared.error()));
    }
    const std::string refreshed = RefreshTime(absl::Now());
    for (const feedItem& item : *items) {
      if (stop.stop_requested()) return base::Fail(platform::ErrCanceled);
      if (!IsValidAppName(item.name)) continue;
      pickedLinks links = pickLinks(item.links);
      if (!IsRepositoryName(links.github)) links.github.clear();
      const std::string categories = item.categories ? storeapi::Marshal(*item.categories) : "null";
      auto inserted = tx.Exec(
          "INSERT INTO appimage_catalog (id, name, description, categories, download_url, zsync_url, homepage, "
          "icon_url, github_repo, refreshed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
          {item.name, item.name, item.description, categories, links.download, std::string(), links.homepage,
           item.icon, links.github, refreshed});
      if (!inserted) return base::Fail(base::Wrap("insert " + item.name, inserted.error()));
    }
    filled = true;
    return base::Ok();
  });
  if (stored) return base::Ok();
  if (!began) return base::Fail(base::Wrap("begin tx", stored.error()));
  if (filled) return base::Fail(base::Wrap("commit", stored.error()));
  return base::Fail(stored.error());
}

}  // namespace appimage
