// The FTP provider's parts that need no server: addresses, paths, the
// passive-mode reply and the choice of the newest name.
#include <gtest/gtest.h>

#include "internal/adapter/appimage/providers/ftp.h"
#include "internal/adapter/appimage/providers/ftp_dialogue.h"
#include "internal/adapter/appimage/providers/ftp_url.h"

namespace providers {
namespace {

TEST(ParsePASVTest, AddressFromTheReply) {
  struct Case {
    const char* message;
    const char* result;  // the error text when it starts with "malformed"
  };
  for (const Case& c : {
           Case{"Entering Passive Mode (10,0,0,5,19,137).", "10.0.0.5:5001"},
           Case{"=(127,0,0,1,0,21)", "127.0.0.1:21"},
           // The host as written; the port's fields read as numbers, blanks around them passed over.
           Case{"(010, 0 ,0,255, 255 ,255)", "010. 0 .0.255:65535"},
           Case{"(h,o,s,t,+19,137)", "h.o.s.t:5001"},
           Case{"(1,2,3,4,0,5001)", "1.2.3.4:5001"},
           // A port field that is no decimal integer counts as 0.
           Case{"(1,2,3,4,x,7)", "1.2.3.4:7"},
           Case{"(1,2,3,4,,7)", "1.2.3.4:7"},
           Case{"(1,2,3,4,19,0x1)", "1.2.3.4:4864"},
           Case{"(1,2,3,4,+-1,-+1)", "1.2.3.4:0"},
           Case{"(1,2,3,4,1 9,-)", "1.2.3.4:0"},
           Case{"(1,2,3,4,99999999999999999999,1)", "1.2.3.4:1"},
           // Any number is taken, the port may lie outside 1..65535, and it never overflows.
           Case{"(1,2,3,4,-1,7)", "1.2.3.4:-249"},
           Case{"(1,2,3,4,256,0)", "1.2.3.4:65536"},
           Case{"(1,2,3,4,9223372036854775807,9223372036854775807)", "1.2.3.4:2370406613471677382399"},
           Case{"(1,2,3,4,-9223372036854775808,-9223372036854775808)", "1.2.3.4:-2370406613471677382656"},
           Case{"(1,2,3,4,36028797018963969,-9223372036854775808)", "1.2.3.4:256"},
           Case{"Entering Passive Mode (10,0,0,5,19).", "malformed PASV body: Entering Passive Mode (10,0,0,5,19)."},
           Case{"(1,2,3,4,5,6,7)", "malformed PASV body: (1,2,3,4,5,6,7)"},
           Case{"Entering Passive Mode 10,0,0,5,19,137", "malformed PASV: Entering Passive Mode 10,0,0,5,19,137"},
           Case{")10,0,0,5,19,137(", "malformed PASV: )10,0,0,5,19,137("},
       }) {
    auto address = ParsePASV(c.message);
    const std::string got = address ? *address : address.error().Text();
    EXPECT_EQ(got, c.result) << c.message;
  }
}

TEST(FtpURLTest, ServerAndDirectory) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* path;
  };
  for (const Case& c : {
           Case{"ftp://ftp.example.org/pub/app", "ftp.example.org", 21, "/pub/app"},
           Case{"FTP://ftp.example.org:2121/pub/my%20app/", "ftp.example.org", 2121, "/pub/my app/"},
           Case{"ftp://user@[::1]:990/x", "::1", 990, "/x"},
           Case{"ftp://[::1]", "::1", 21, ""},
       }) {
    auto url = ParseURL(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error().Text();
    EXPECT_EQ(url->scheme, "ftp");
    auto server = SplitServer(url->host, 21);
    ASSERT_TRUE(server) << c.url;
    EXPECT_EQ(server->host, c.host);
    EXPECT_EQ(server->port, c.port);
    EXPECT_EQ(url->path, c.path);
  }
}

TEST(FtpURLTest, WritesTheAddressBackWithANewPath) {
  auto url = ParseURL("ftp://me@h:2121/pub?type=i#top");
  ASSERT_TRUE(url);
  url->path = "/pub/My App 1.0.AppImage";
  EXPECT_EQ(FormatURL(*url), "ftp://me@h:2121/pub/My%20App%201.0.AppImage?type=i#top");
}

TEST(FtpProviderTest, RefusesBadAddressesBeforeConnecting) {
  struct Case {
    const char* url;
    const char* error;
  };
  for (const Case& c : {
           Case{"", "ftp: missing url"},
           Case{"https://example.org/pub", "ftp: scheme must be ftp://"},
           Case{"example.org/pub", "ftp: scheme must be ftp://"},
           Case{"ftp://h/pub%zz", "ftp url: invalid URL escape \"%zz\""},
           Case{"ftp://h:port/pub", "ftp url: invalid port \"port\" after host"},
           Case{"ftp://h/pub\nCWD /", "ftp url: invalid control character in URL"},
           Case{"ftp://h/pub%0d%0aDELE%20x", "ftp: directory \"/pub\\r\\nDELE x\" holds a line break"},
       }) {
    auto info = FTP().Resolve({}, Config{.URL = c.url});
    ASSERT_FALSE(info) << c.url;
    EXPECT_EQ(info.error().Text(), c.error);
  }
}

TEST(PathTest, CleanAndLastElement) {
  struct Case {
    const char* path;
    const char* clean;
    const char* last;
  };
  for (const Case& c : {
           Case{"/pub/app/App.AppImage", "/pub/app/App.AppImage", "App.AppImage"},
           Case{"/pub//app/./x/../App", "/pub/app/App", "App"},
           Case{"/../a", "/a", "a"},
           Case{"a/../../b", "../b", "b"},
           Case{"sub/dir/", "sub/dir", "dir"},
           Case{"", ".", "."},
           Case{"///", "/", "/"},
       }) {
    EXPECT_EQ(CleanPath(c.path), c.clean) << c.path;
    EXPECT_EQ(LastElement(c.path), c.last) << c.path;
  }
}

// The newest name of a listing text (one name a line), or the error's text.
std::optional<std::string> Newest(std::string_view listing, std::string_view pattern = "") {
  auto read = AssetPattern::Read(pattern);
  if (!read) return read.error().Text();
  auto newest = NewestListedName(listing, *read, {});
  if (!newest) return newest.error().Text();
  return *newest;
}

TEST(NewestListedNameTest, GreatestMatchingNameInByteOrder) {
  EXPECT_EQ(Newest("App-1.0-x86_64.AppImage\nApp-1.2-x86_64.AppImage\nreadme.txt\n"), "App-1.2-x86_64.AppImage");
  // Names are compared as text, not as versions.
  EXPECT_EQ(Newest("app-1.10.AppImage\napp-1.9.AppImage\n"), "app-1.9.AppImage");
  EXPECT_EQ(Newest("App-2.AppImage\nApp-1.AppImage.zsync\n", "*.zsync"), "App-1.AppImage.zsync");
  EXPECT_EQ(Newest("readme.txt\n\n"), std::nullopt);
}

// A line counts by its last path element, so the name is a file of the
// directory whatever path the server writes before it. Whatever the pattern,
// an element that names the directory itself or its parent, holds a control
// character (in UTF-8 or, byte by byte, in Latin-1) or is too long is passed
// over; a name in an 8-bit encoding is a candidate, compared byte by byte.
TEST(NewestListedNameTest, EachLineCountsByItsLastElementIfThatIsAPlainFileName) {
  struct Case {
    std::string line;
    const char* name;  // the candidate it gives; none when it is passed over
  };
  const Case cases[] = {
      {"sub/dir/z.AppImage", "z.AppImage"},
      {"/pub/app/z.AppImage", "z.AppImage"},
      {"./z.AppImage", "z.AppImage"},
      {"../z.AppImage/", "z.AppImage"},
      // Appended, not added: g++ 12 at -O2 misreads the move of a sum in this
      // table as out of bounds.
      {std::string(2 * kMaxAssetNameBytes, 'd').append("/z.AppImage"), "z.AppImage"},
      {"z\xe9t\xe9.AppImage", "z\xe9t\xe9.AppImage"},
      {"z\xc3\xa9.AppImage", "z\xc3\xa9.AppImage"},
      {"..", nullptr},
      {".", nullptr},
      {"/", nullptr},
      {"///", nullptr},
      {"a/..", nullptr},
      {"sub/.", nullptr},
      {"../", nullptr},
      {std::string("z\0.AppImage", 12), nullptr},
      {"z\x1b.AppImage", nullptr},
      {"z\r.AppImage", nullptr},
      {"z\x7f.AppImage", nullptr},
      {"z\xc2\x85.AppImage", nullptr},
      {"z\x9b.AppImage", nullptr},
      {"sub/z" + std::string(kMaxAssetNameBytes, 'z'), nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> alone = c.name ? std::optional<std::string>(c.name) : std::nullopt;
    EXPECT_EQ(Newest(c.line + "\n", "*"), alone) << c.line;
    EXPECT_EQ(Newest(c.line + "\n-.AppImage\n", "*"), c.name ? c.name : "-.AppImage") << c.line;
  }
  // Byte order: a Latin-1 letter comes after every ASCII one.
  EXPECT_EQ(Newest("App-\xe9.AppImage\nApp-z.AppImage\n"), "App-\xe9.AppImage");
}

}  // namespace
}  // namespace providers
