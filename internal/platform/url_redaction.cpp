#include "internal/platform/url_redaction.h"

namespace platform {
namespace {

// Where the authority of an address inside a text ends: at the path, query or
// fragment, or at a character that cannot be part of an address written into a
// text. `from` is just after "://".
std::size_t AuthorityEnd(std::string_view text, std::size_t from) {
  const std::size_t end = text.find_first_of("/?#\"'<> \t\r\n", from);
  return end == std::string_view::npos ? text.size() : end;
}

}  // namespace

std::string RedactURLsIn(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;
  for (std::size_t marker = text.find("://"); marker != std::string_view::npos;
       marker = text.find("://", done)) {
    const std::size_t authority = marker + 3;
    const std::size_t end = AuthorityEnd(text, authority);
    const std::size_t at = text.substr(authority, end - authority).rfind('@');
    out.append(text.substr(done, authority - done));
    if (at != std::string_view::npos) {
      out.append(text.substr(authority + at + 1, end - authority - at - 1));
    } else {
      out.append(text.substr(authority, end - authority));
    }
    done = end;
  }
  out.append(text.substr(done));
  return out;
}

std::string RedactURL(std::string_view url) {
  const std::size_t marker = url.find("://");
  if (marker == std::string_view::npos) return std::string(url);
  const std::size_t authority = marker + 3;
  std::size_t end = url.find_first_of("/?#", authority);
  if (end == std::string_view::npos) end = url.size();
  const std::size_t at = url.substr(authority, end - authority).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, authority));
  out.append(url.substr(authority + at + 1));
  return out;
}

}  // namespace platform
