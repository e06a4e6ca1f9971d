#include "internal/adapter/nixsearch/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/adapter/nixsearch/documents.h"
#include "internal/adapter/nixsearch/reply_reader.h"
#include "pkg/base/utf8.h"

namespace nixsearch {

namespace {

// How much of an error reply is kept for the message.
constexpr std::size_t kErrorBodyBytes = 512;
// Ends the reading of an error reply once enough of it is in.
const base::Error kEnoughOfErrorBody{"error body read"};

constexpr std::chrono::seconds kReachabilityTimeout{2};

// What a reply of `size` hits can be: a real hit is a few KiB, a large one
// (a package with thousands of programs) some tens of KiB.
constexpr std::size_t kReplyBytes = 1024 * 1024;
constexpr std::size_t kHitBytes = 256 * 1024;

std::size_t ReplyCap(int size, std::size_t client_cap) {
  const std::size_t cap = kReplyBytes + static_cast<std::size_t>(size) * kHitBytes;
  return client_cap == 0 ? cap : std::min(cap, client_cap);
}

platform::HttpClientOptions HttpOptions(std::chrono::milliseconds timeout) {
  platform::HttpClientOptions options;
  options.timeout = timeout;
  options.proxy = platform::ProxyMode::kEnvironment;
  return options;
}

}  // namespace

Client::Client(Settings settings, std::chrono::milliseconds timeout)
    : settings_(std::move(settings)), http_(HttpOptions(timeout)) {}

Client NewClient(Settings settings) { return Client(std::move(settings)); }

void Client::SetChannel(std::string_view channel) {
  if (channel.empty()) return;
  index_ = std::string(kIndexPrefix) + std::string(channel);
}

platform::HttpRequest Client::Request(platform::HttpMethod method, std::string url) const {
  platform::HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  request.username = settings_.username;
  request.password = settings_.password;
  return request;
}

base::Result<std::vector<storeapi::SearchResult>> Client::Search(std::stop_token stop, std::string_view query,
                                                                 int size) const {
  if (size <= 0) size = kDefaultSize;
  platform::HttpRequest request =
      Request(platform::HttpMethod::kPost, settings_.endpoint + "/" + index_ + "/_search");
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = buildQueryBody(query, size).dump();

  // The body is collected whole for a 200, up to what a real reply can be,
  // and only its first bytes otherwise.
  const std::size_t cap = ReplyCap(size, http_.options().max_body_bytes);
  long status = 0;
  std::string body;
  platform::HttpStreamHandlers handlers;
  handlers.on_head = [&](const platform::HttpResponseHead& head) -> base::Result<void> {
    status = head.status;
    if (status == 200 && head.content_length > 0) body.reserve(std::min<std::size_t>(head.content_length, cap));
    return base::Ok();
  };
  handlers.on_data = [&](std::string_view data) -> base::Result<void> {
    if (status == 200 && body.size() + data.size() > cap) {
      return base::Fail(base::Error::WithCause("reply exceeds " + std::to_string(cap) + " bytes",
                                               platform::ErrBodyTooLarge));
    }
    body.append(data);
    if (status != 200 && body.size() >= kErrorBodyBytes) return base::Fail(kEnoughOfErrorBody);
    return base::Ok();
  };
  auto head = http_.Stream(request, handlers, stop);
  if (!head && !head.error().Is(kEnoughOfErrorBody)) {
    if (head.error().Is(platform::ErrInvalidRequest)) return base::Fail(base::Wrap("nixsearch new request", head.error()));
    return base::Fail(base::Wrap("nixsearch http", head.error()));
  }

  if (status != 200) {
    return base::Fail(fmt::format("nixsearch http {}: {}", status, base::CutAtCharBoundary(body, kErrorBodyBytes)));
  }
  auto results = toSearchResults(body, static_cast<std::size_t>(size));
  if (!results) return base::Fail(base::Wrap("nixsearch decode", results.error()));
  return results;
}

base::Result<std::optional<storeapi::SearchResult>> Client::GetByAttr(std::stop_token stop,
                                                                      std::string_view attr) const {
  if (attr.empty()) return std::nullopt;
  auto results = Search(stop, attr, kAttrLookupSize);
  if (!results) return base::Fail(results.error());
  for (storeapi::SearchResult& result : *results) {
    if (result.ID == attr || result.AppID == attr) return std::move(result);
  }
  return std::nullopt;
}

bool Client::IsAvailable(std::stop_token stop) const {
  platform::HttpRequest request = Request(platform::HttpMethod::kGet, settings_.endpoint + "/");
  request.timeout = kReachabilityTimeout;
  auto response = http_.Fetch(request, stop);
  return response && response->status == 200;
}

}  // namespace nixsearch
