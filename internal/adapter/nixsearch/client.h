// The client of the Nix package search service: an HTTP service that answers
// queries in the Elasticsearch query language over one index of nixpkgs
// package documents per channel.
//
// The client holds only settings: after construction (and the one SetChannel
// that the Nix backend makes while it is being built) any number of threads
// may search at once.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http_client.h"
#include "pkg/base/error.h"
#include "pkg/storeapi/records.h"

namespace nixsearch {

// Where the service is and how to log in to it. The credentials are a setting
// of their own: they never travel in a URL, in a log line or over the bus.
struct Settings {
  std::string endpoint = "https://search.nixos.org/backend";  // no trailing "/"
  std::string username = "qTnBreMokU";
  std::string password = "Rt4mWq7JbN2yLd9KcVa3ZoHe";
};

inline constexpr std::string_view kIndexPrefix = "latest-48-";
inline constexpr std::string_view kDefaultIndex = "latest-48-nixos-unstable";
inline constexpr int kDefaultSize = 50;
inline constexpr int kAttrLookupSize = 30;

class Client {
 public:
  // `timeout` bounds a whole exchange; the reachability test has its own 2 s.
  explicit Client(Settings settings = {}, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // The index searched: "latest-48-" followed by a channel name.
  const std::string& Index() const { return index_; }
  // An empty name changes nothing. Call only before the client is shared.
  void SetChannel(std::string_view channel);

  // The service's hits for `query`, in its order, at most `size` of them; a
  // size of 0 or less means 50. A reply larger than a real one of that many
  // hits can be is refused (ErrBodyTooLarge in the chain).
  base::Result<std::vector<storeapi::SearchResult>> Search(std::stop_token stop, std::string_view query,
                                                           int size) const;
  // The hit whose id is exactly `attr`; nothing when there is none.
  base::Result<std::optional<storeapi::SearchResult>> GetByAttr(std::stop_token stop, std::string_view attr) const;
  // Whether the service answers at all (status 200 within 2 s).
  bool IsAvailable(std::stop_token stop) const;

 private:
  platform::HttpRequest Request(platform::HttpMethod method, std::string url) const;

  Settings settings_;
  std::string index_{kDefaultIndex};
  platform::HttpClient http_;
};

Client NewClient(Settings settings = {});

}  // namespace nixsearch
