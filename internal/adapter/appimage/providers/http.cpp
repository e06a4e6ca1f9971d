/*
 * Each request here builds its own client from the options, fetches once, and turns the answer
 * into a body, a length or an error text. The three public calls share Send, which runs the fetch
 * and puts a context before the error when no answer came. Once there is an answer, the caller
 * judges its status itself, since what counts as success differs between them. Nothing is kept
 * from one request to the next.
 */
#include "internal/adapter/appimage/providers/http.h"

#include <cstdlib>

#include "internal/platform/http_client.h"
#include "internal/platform/url_redaction.h"

namespace providers {
namespace {

// The proxy comes from the process environment, so the same call can take another route when those
// variables change.
platform::HttpClient ClientFor(const Options& options) {
  platform::HttpClientOptions client;
  client.timeout = options.http_timeout;
  client.proxy = platform::ProxyMode::kEnvironment;
  client.max_body_bytes = kMaxBodyBytes;
  return platform::HttpClient(client);
}

// The address passes through RedactURL before it enters the text, because these errors travel up
// to the callers.
std::string StatusError(long status, const std::string& url) {
  return "http " + std::to_string(status) + " for " + platform::RedactURL(url);
}

// Sends the request; a request that could not be built is wrapped with
// `build_context`, any other failure with `transport_context`.
base::Result<platform::HttpResponse> Send(const Options& options, const platform::HttpRequest& request,
                                          std::stop_token stop, std::string_view build_context,
                                          std::string_view transport_context) {
  auto response = ClientFor(options).Fetch(request, std::move(stop));
  if (response) return response;
  const bool unbuildable = response.error().Is(platform::ErrInvalidRequest);
  return base::Fail(base::Wrap(unbuildable ? build_context : transport_context, response.error()));
}

}  // namespace

base::Result<std::string> HttpGetUA(const Options& options, const std::string& url, std::stop_token stop) {
  platform::HttpRequest request{.url = url, .headers = {{"User-Agent", std::string(kUserAgent)}}};
  auto response = Send(options, request, std::move(stop), "request", "http get");
  if (!response) return base::Fail(response.error());
  // Stricter than HEAD below: a 204 or 206 is an error here, as its body would not be the whole
  // document.
  if (response->status != 200) return base::Fail(StatusError(response->status, url));
  return std::move(response->body);
}

base::Result<std::int64_t> HeadContentLength(const Options& options, const std::string& url, std::stop_token stop,
                                             bool with_user_agent) {
  platform::HttpRequest request{.method = platform::HttpMethod::kHead, .url = url};
  if (with_user_agent) request.headers.push_back({"User-Agent", std::string(kUserAgent)});
  auto response = Send(options, request, std::move(stop), "request", "http head");
  if (!response) return base::Fail(response.error());
  if (response->status < 200 || response->status > 299) return base::Fail(StatusError(response->status, url));
  return response->content_length;
}

base::Result<std::string> GitHubGet(const Options& options, const std::string& url, std::stop_token stop) {
  platform::HttpRequest request{.url = url,
                                .headers = {{"Accept", "application/vnd.github+json"},
                                            {"X-GitHub-Api-Version", "2022-11-28"},
                                            {"User-Agent", std::string(kUserAgent)}}};
  // libcurl sends a header named Authorization only to the host it was given
  // for, so a redirect elsewhere goes without it.
  if (const char* token = std::getenv("GITHUB_TOKEN"); token != nullptr && *token != '\0') {
    request.headers.push_back({"Authorization", std::string("Bearer ") + token});
  }
  auto response = Send(options, request, std::move(stop), "github request", "github api");
  if (!response) return base::Fail(response.error());
  switch (response->status) {
    case 200:
      return std::move(response->body);
    case 404:
      return base::Fail("github: not found (" + platform::RedactURL(url) + ")");
    case 403:
      // A 403 has several causes and just the body tells them apart. The search minds case;
      // without a match the status is reported plainly below.
      if (response->body.find("rate limit") != std::string::npos) {
        return base::Fail("github: rate limited (set GITHUB_TOKEN to raise the cap)");
      }
      break;
  }
  return base::Fail("github: status " + std::to_string(response->status));
}

}  // namespace providers
