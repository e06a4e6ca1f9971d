// The HTTP requests the providers make: plain GETs and HEADs with the store's
// user agent, and GitHub API calls with its headers and optional token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/adapter/appimage/providers/provider.h"
#include "pkg/base/error.h"

namespace providers {

inline constexpr std::string_view kUserAgent = "quillmoor-store/0.1";

// Release lists are small; a body beyond this is refused.
inline constexpr std::size_t kMaxBodyBytes = 8 * 1024 * 1024;

// GET with the user agent; the body of a 200 answer, any other status an error.
base::Result<std::string> HttpGetUA(const Options& options, const std::string& url, std::stop_token stop);

// HEAD; the length the answer states, -1 when it states none. An answer
// outside 2xx is an error: an error page's length is not the file's.
base::Result<std::int64_t> HeadContentLength(const Options& options, const std::string& url, std::stop_token stop,
                                             bool with_user_agent = true);

// GET of a GitHub API address with the API headers, and a bearer token when
// GITHUB_TOKEN is set. The token goes to the API host only: never into an
// error, never along a redirect to another host.
base::Result<std::string> GitHubGet(const Options& options, const std::string& url, std::stop_token stop);

}  // namespace providers
