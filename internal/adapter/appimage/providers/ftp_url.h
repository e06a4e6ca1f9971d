// The parts of an ftp:// address the FTP provider needs: the server, the
// directory, and a way to write the address back with another path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace providers {

struct ParsedURL {
  std::string scheme;                     // lower case
  std::optional<std::string> userinfo{};  // as written, before "@"
  std::string host{};                     // "name", "name:port" or "[v6]:port", as written
  std::string path{};                     // percent-decoded
  std::optional<std::string> query{};     // as written, after "?"
  std::optional<std::string> fragment{};  // as written, after "#"
};

// An absolute or relative address; fails on control characters, bad escapes
// and a port that is not a number.
base::Result<ParsedURL> ParseURL(std::string_view text);

// The address again, the path percent-encoded where needed.
std::string FormatURL(const ParsedURL& url);

struct ServerAddress {
  std::string host;  // without brackets
  std::uint16_t port;
};

// The server of the host part; port 21 when none is written.
base::Result<ServerAddress> SplitServer(std::string_view host, std::uint16_t default_port);

// The path with "." elements removed, ".." elements resolved and repeated "/"
// collapsed; "." when nothing is left of a relative path.
std::string CleanPath(std::string_view path);

// The last element of a path: trailing "/" removed, "." for an empty path,
// "/" for a path of slashes only.
std::string LastElement(std::string_view path);

}  // namespace providers
