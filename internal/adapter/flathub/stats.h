// Client of the Flathub statistics service: how often an app was installed in
// the last month. Answers are kept in memory for a while; every failure
// counts as 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "internal/platform/http_client.h"

namespace flathub {

// The public statistics service.
inline constexpr const char* kDefaultBaseURL = "https://flathub.org";

struct StatsOptions {
  // The service's address; requests go to <base>/api/v2/stats/<app id>.
  std::string base_url = kDefaultBaseURL;
  // Bound on each request.
  std::chrono::milliseconds timeout{5000};
  // How long a fetched count stays fresh.
  std::chrono::steady_clock::duration ttl = std::chrono::hours(12);
  // The time source of the cache.
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class Stats {
 public:
  explicit Stats(StatsOptions options = {});

  // Installs of the app in the last month; 0 when the service gives none.
  // Never fails. Safe from any number of threads.
  int64_t InstallsLastMonth(std::stop_token stop, const std::string& app_id);

 private:
  struct Answer {
    int64_t value = 0;
    bool cacheable = false;
  };
  struct CacheEntry {
    int64_t value = 0;
    std::chrono::steady_clock::time_point fetched;
  };

  Answer fetch(std::stop_token stop, const std::string& app_id) const;

  const StatsOptions options_;
  const platform::HttpClient client_;
  std::mutex mu_;  // guards cache_; never held during a request
  std::map<std::string, CacheEntry> cache_;
};

std::shared_ptr<Stats> NewStats(StatsOptions options = {});

}  // namespace flathub
