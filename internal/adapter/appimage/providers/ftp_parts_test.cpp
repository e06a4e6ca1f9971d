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
           Case{"(010, 0 ,0,255,255,255)", "10.0.0.255:65535"},
           // Every number is one byte: nothing past 255, no sign, no letter, no blank field.
           Case{"(1,2,3,4,x,7)", "malformed PASV body: (1,2,3,4,x,7)"},
           Case{"(1,2,3,4,+7,7)", "malformed PASV body: (1,2,3,4,+7,7)"},
           Case{"(1,2,3,4,-1,7)", "malformed PASV body: (1,2,3,4,-1,7)"},
           Case{"(1,2,3,4,,7)", "malformed PASV body: (1,2,3,4,,7)"},
           Case{"(1,2,3,4,256,0)", "malformed PASV body: (1,2,3,4,256,0)"},
           Case{"(1,2,3,999,1,1)", "malformed PASV body: (1,2,3,999,1,1)"},
           Case{"(1,2,3,4,99999999999999999999,1)", "malformed PASV body: (1,2,3,4,99999999999999999999,1)"},
           Case{"(1,2,3,4,9223372036854775807,9223372036854775807)",
                "malformed PASV body: (1,2,3,4,9223372036854775807,9223372036854775807)"},
           Case{"Entering Passive Mode (10,0,0,5,19).", "malformed PASV body: Entering Passive Mode (10,0,0,5,19)."},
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

// Whatever the pattern, only a plain file name of the directory is a
// candidate: the download address is built from it. A line that names the
// directory itself or its parent, a path, holds a control character or bytes
// that are not UTF-8, or is too long, is passed over.
TEST(NewestListedNameTest, OnlyPlainFileNamesAreCandidates) {
  const std::string lines[] = {"..", ".", "/", "///", "a/..", "sub/.", "../", "sub/z.AppImage", "./z.AppImage",
                               std::string("z\0.AppImage", 12), "z\x1b.AppImage", "z\r.AppImage", "z\x7f.AppImage",
                               "z\xc2\x85.AppImage", "z\xff.AppImage", "z" + std::string(kMaxAssetNameBytes, 'z')};
  for (const std::string& line : lines) {
    EXPECT_EQ(Newest(line + "\n", "*"), std::nullopt) << line;
    EXPECT_EQ(Newest(line + "\n-.AppImage\n", "*"), "-.AppImage") << line;
  }
  EXPECT_EQ(Newest("z\xc3\xa9.AppImage\n-.AppImage\n", "*"), "z\xc3\xa9.AppImage");
}

}  // namespace
}  // namespace providers
