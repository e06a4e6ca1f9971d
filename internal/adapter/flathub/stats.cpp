#include "internal/adapter/flathub/stats.h"

#include <optional>
#include <utility>

#include "internal/platform/json_events.h"

namespace flathub {

namespace {

// A real reply is some tens of KiB: the count, a few totals, and the installs
// of each day and each country.
constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;

platform::HttpClient MakeClient(std::chrono::milliseconds timeout) {
  platform::HttpClientOptions options;
  options.timeout = timeout;
  options.proxy = platform::ProxyMode::kEnvironment;
  options.user_agent = "";
  options.max_body_bytes = kMaxReplyBytes;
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

// Follows a reply for its "installs_last_month" alone: every other member is
// passed over without being kept.
class InstallsReader final : public platform::JsonEvents {
 public:
  bool Value(platform::JsonValue& value) override {
    if (at_document_) {
      at_document_ = false;
      if (value.kind == platform::JsonKind::kObject) return true;
      // null reads as an empty reply; anything else is no reply at all
      if (value.kind != platform::JsonKind::kNull) installs_.reset();
      return false;
    }
    // Of two counts the last is the one. A count below 0 is no count.
    if (value.key == "installs_last_month") {
      installs_ = value.kind == platform::JsonKind::kNull ? std::optional<int64_t>(0) : value.integer;
      if (installs_ && *installs_ < 0) installs_.reset();
    }
    return false;
  }
  void End() override {}

  std::optional<int64_t> installs() const { return installs_; }

 private:
  bool at_document_ = true;
  std::optional<int64_t> installs_ = 0;  // absent counts as 0
};

// "installs_last_month" of a reply; nothing when the body is not JSON, is
// neither an object nor null, or has anything but a whole number of at least
// 0 there.
std::optional<int64_t> InstallsOf(std::string_view body) {
  InstallsReader reader;
  if (!platform::ReadJsonEvents(body, reader)) return std::nullopt;
  return reader.installs();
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
