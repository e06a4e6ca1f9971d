/*
 * Splits an address into parts, writes the parts back as text, and handles server and path strings
 * without touching a network or file system. ParseURL cuts the text from its outer parts inwards,
 * decodes the path alone and has SplitServer check the host, yet stores the host as written, so a
 * caller that wants name and port runs SplitServer on it. FormatURL goes the other way and encodes
 * only the path. CleanPath and LastElement treat "%2e%2e" as an ordinary name, so they need a
 * decoded path.
 */
#include "internal/adapter/appimage/providers/ftp_url.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include "internal/adapter/appimage/providers/percent_encoding.h"
#include "pkg/base/quote.h"

namespace providers {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes each "%" with its two hex digits, so "%41" gives 4 * 16 + 1 = 65, "A". A "+" stays a
// plus.
base::Result<std::string> Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 fails here before
    // text[i + 2] is read.
    if (i + 2 >= text.size()) {
      return base::Fail("invalid URL escape " + base::Quote(text.substr(i, 3)));
    }
    const int hi = HexValue(text[i + 1]);
    const int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return base::Fail("invalid URL escape " + base::Quote(text.substr(i, 3)));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool IsSchemeStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsSchemeChar(char c) { return IsSchemeStart(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// A path keeps "/" and the sub-delimiters an address path may hold as they are.
std::string EscapePath(std::string_view path) { return PercentEncode(path, "$&+,/:;=@"); }

// True for empty text as well; SplitServer relies on that to let a missing port through to the
// default.
bool AllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

base::Result<ParsedURL> ParseURL(std::string_view text) {
  // The unsigned parameter matters: with a signed char, UTF-8 bytes from 0x80 up would be negative
  // and fail the < 0x20 test.
  if (std::any_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    return base::Fail("invalid control character in URL");
  }
  ParsedURL url;
  // The fragment goes first because it may itself hold "?"; in "a#b?c" the fragment is "b?c" and
  // there is no query.
  if (const auto hash = text.find('#'); hash != text.npos) {
    url.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  if (const auto question = text.find('?'); question != text.npos) {
    url.query = std::string(text.substr(question + 1));
    text = text.substr(0, question);
  }
  // A scheme is letters first, then letters, digits, "+", "-" or ".", up to ":".
  if (const auto colon = text.find(':'); colon != text.npos && colon < text.find('/')) {
    const std::string_view scheme = text.substr(0, colon);
    if (scheme.empty()) return base::Fail("missing protocol scheme");
    // Text before the colon that is no valid scheme stays in the path: "1a:b" parses as a path,
    // not as an error.
    if (IsSchemeStart(scheme[0]) && std::all_of(scheme.begin(), scheme.end(), IsSchemeChar)) {
      for (char c : scheme) url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      text.remove_prefix(colon + 1);
    }
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const auto slash = text.find('/');
    std::string_view authority = text.substr(0, slash);
    text = slash == text.npos ? std::string_view() : text.substr(slash);
    // The last "@" ends the userinfo, so "a@b@host" gives userinfo "a@b" and host "host".
    if (const auto at = authority.rfind('@'); at != authority.npos) {
      url.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    url.host = std::string(authority);
    // Only the check counts here; the split result is dropped, and url.host keeps its brackets and
    // port.
    if (auto server = SplitServer(url.host, 21); !server) return base::Fail(server.error());
  }
  // Decoding comes after all the cuts, so an escaped "%3F" or "%23" becomes a path character
  // instead of starting a query or fragment.
  auto path = Unescape(text);
  if (!path) return base::Fail(path.error());
  url.path = std::move(*path);
  return url;
}

// Userinfo, query and fragment go out untouched because ParseURL never decoded them; encoding them
// here would escape their "%" twice.
std::string FormatURL(const ParsedURL& url) {
  std::string out;
  if (!url.scheme.empty()) out += url.scheme + ":";
  if (!url.host.empty() || url.userinfo) {
    out += "//";
    if (url.userinfo) out += *url.userinfo + "@";
    out += url.host;
    // Keeps a relative path from running into the host: host "h" with path "pub" gives "h/pub".
    if (!url.path.empty() && !url.path.starts_with('/')) out += '/';
  }
  out += EscapePath(url.path);
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

// Brackets are handled first, since an IPv6 name has colons of its own: "[::1]:2121" gives name
// "::1" and port 2121. Otherwise the last colon divides name and port.
base::Result<ServerAddress> SplitServer(std::string_view host, std::uint16_t default_port) {
  std::string_view name = host;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == host.npos) return base::Fail("missing ']' in host " + base::Quote(host));
    name = host.substr(1, close - 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return base::Fail("invalid host " + base::Quote(host));
    if (!rest.empty()) port = rest.substr(1);
  } else if (const auto colon = host.rfind(':'); colon != host.npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  // from_chars stops quietly at the first non-digit, so "21x" would pass as 21 without this test.
  if (!AllDigits(port)) return base::Fail("invalid port " + base::Quote(port) + " after host");
  if (port.empty()) return ServerAddress{std::string(name), default_port};
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // An overlong number sets ec; 0 and 65536 do fit in value and are refused by the range test,
  // which also makes the narrowing cast lossless.
  if (ec != std::errc() || value == 0 || value > 65535) return base::Fail("invalid port " + base::Quote(port));
  return ServerAddress{std::string(name), static_cast<std::uint16_t>(value)};
}

// Keeps a stack of elements that ".." pops: "/a/./b//../c" pushes a and b, drops b, then pushes c,
// giving "/a/c". At the root ".." has nothing to pop and is ignored.
std::string CleanPath(std::string_view path) {
  const bool rooted = path.starts_with('/');
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view element = path.substr(start, end - start);
    if (element == "..") {
      // A kept ".." must not be popped, or "../.." would cancel itself out to ".".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(element);  // a relative path may climb above its start
      }
    } else if (!element.empty() && element != ".") {
      kept.push_back(element);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string LastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  // The trimming stops at one character, so "//" arrives here as "/"; without this return the part
  // after the slash would be empty.
  if (path == "/") return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == path.npos ? path : path.substr(slash + 1));
}

}  // namespace providers
