#include "internal/adapter/nixsearch/client.h"

#include <fmt/format.h>

#include "internal/adapter/nixsearch/documents.h"
#include "pkg/base/utf8.h"

namespace nixsearch {

namespace {

// How much of an error reply is kept for the message.
constexpr std::size_t kErrorBodyBytes = 512;
// Ends the reading of an error reply once enough of it is in.
const base::Error kEnoughOfErrorBody{"error body read"};

constexpr std::chrono::seconds kReachabilityTimeout{2};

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

  // The body is collected whole for a 200 and only its first bytes otherwise.
  long status = 0;
  std::string body;
  platform::HttpStreamHandlers handlers;
  handlers.on_head = [&](const platform::HttpResponseHead& head) -> base::Result<void> {
    status = head.status;
    return base::Ok();
  };
  handlers.on_data = [&](std::string_view data) -> base::Result<void> {
    body.append(data);
    if (status != 200 && body.size() >= kErrorBodyBytes) return base::Fail(kEnoughOfErrorBody);
    if (body.size() > http_.options().max_body_bytes) return base::Fail(platform::ErrBodyTooLarge);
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
  nlohmann::json reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded()) return base::Fail(base::Wrap("nixsearch decode", base::Error("reply is not valid JSON")));
  auto results = toSearchResults(reply);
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
