#include "internal/platform/url_redaction.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(RedactURLTest, RemovesUserInformationOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:secret@example.org/path?q=1#f", "https://example.org/path?q=1#f"},
      {"https://token@example.org", "https://example.org"},
      {"http://user:p%40ss@host:8080/x", "http://host:8080/x"},
      {"http://a:b@c@host/x@y", "http://host/x@y"},  // the last "@" before the path ends the user information
      {"https://example.org/a@b", "https://example.org/a@b"},
      {"https://example.org?mail=a@b", "https://example.org?mail=a@b"},
      {"HTTP://u:p@HOST", "HTTP://HOST"},
      {"http://us er:pw@exa mple.org/", "http://exa mple.org/"},
      {"no address here", "no address here"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(RedactURL(c.in), c.out) << c.in;
}

TEST(RedactURLTest, CleansEveryAddressInsideAText) {
  EXPECT_EQ(RedactURLsIn(R"(get "https://u:pw@a.example/x": redirect to ftp://anon:mail@b.example failed)"),
            R"(get "https://a.example/x": redirect to ftp://b.example failed)");
  EXPECT_EQ(RedactURLsIn("proxy http://me:pw@proxy:3128 refused"), "proxy http://proxy:3128 refused");
}

}  // namespace
}  // namespace platform
