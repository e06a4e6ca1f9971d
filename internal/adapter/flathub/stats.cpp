#include "internal/adapter/flathub/stats.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <utility>

namespace flathub {

namespace {

platform::HttpClient MakeClient(std::chrono::milliseconds timeout) {
  platform::HttpClientOptions options;
  options.timeout = timeout;
  options.proxy = platform::ProxyMode::kEnvironment;
  options.user_agent = "";
  return platform::HttpClient(options);
}

// The id as one path segment: everything but unreserved characters is
// percent-encoded, so an id can never reach another path or a query.
std::string PathSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0f];
    }
  }
  return out;
}

std::string JoinURL(std::string base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

// "installs_last_month" of a reply; nothing when the body does not decode
// into an object with a whole number there.
std::optional<int64_t> InstallsOf(const std::string& body) {
  const nlohmann::json reply = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded()) return std::nullopt;
  if (reply.is_null()) return 0;
  if (!reply.is_object()) return std::nullopt;
  const auto member = reply.find("installs_last_month");
  if (member == reply.end() || member->is_null()) return 0;
  if (member->is_number_integer() && !member->is_number_unsigned()) return member->get<int64_t>();
  if (member->is_number_unsigned()) {
    const auto value = member->get<uint64_t>();
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  return std::nullopt;
}

}  // namespace

Stats::Stats(StatsOptions options) : options_(std::move(options)), client_(MakeClient(options_.timeout)) {}

int64_t Stats::InstallsLastMonth(std::stop_token stop, const std::string& app_id) {
  if (app_id.empty()) return 0;
  {
    std::lock_guard lock(mu_);
    const auto entry = cache_.find(app_id);
    if (entry != cache_.end() && options_.now() - entry->second.fetched < options_.ttl) return entry->second.value;
  }
  const Answer answer = fetch(stop, app_id);
  if (!answer.cacheable) return 0;
  std::lock_guard lock(mu_);
  cache_[app_id] = CacheEntry{answer.value, options_.now()};
  return answer.value;
}

Stats::Answer Stats::fetch(std::stop_token stop, const std::string& app_id) const {
  platform::HttpRequest request;
  request.method = platform::HttpMethod::kGet;
  request.url = JoinURL(options_.base_url, "/api/v2/stats/" + PathSegment(app_id));
  auto response = client_.Fetch(request, stop);
  if (!response) return {};
  switch (response->status) {
    case 200: {
      const auto installs = InstallsOf(response->body);
      if (!installs) return {};
      return {*installs, true};
    }
    case 404:
      // The service does not know the app: remembered as 0.
      return {0, true};
    default:
      return {};
  }
}

std::shared_ptr<Stats> NewStats(StatsOptions options) { return std::make_shared<Stats>(std::move(options)); }

}  // namespace flathub
