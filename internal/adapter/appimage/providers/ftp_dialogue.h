// The dialogue with an anonymous FTP server that lists one directory:
// greeting, USER, PASS, CWD, PASV, NLST over a passive data connection.
#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "internal/adapter/appimage/providers/provider.h"
#include "pkg/base/error.h"

namespace providers {

// The password of the anonymous login, an e-mail address by custom.
inline constexpr std::string_view kAnonymousPassword = "anonymous@quillmoor.invalid";

// The names the server lists in `directory`: each listing line that is not
// empty, without its line ending, followed by "\n". A listing counts only
// when its data connection ends and the server then replies 226 or 250
// ("ftp listing: transfer incomplete: ..." otherwise). The listing is held as
// one text, so it costs about its size however short its lines are. The data
// connection goes to the address of the control connection's peer, whatever
// host the passive-mode reply names, so a server cannot point it elsewhere.
base::Result<std::string> ListDirectory(const FtpOptions& options, const std::string& host, std::uint16_t port,
                                        const std::string& directory, std::stop_token stop);

// The "host:port" of a passive-mode reply message "... (h1,h2,h3,h4,p1,p2)":
// the host is h1 to h4 joined with "." as written, the port p1 * 256 + p2,
// each read as a decimal integer (blanks around it passed over, an optional
// sign, up to 64 bits) or as 0 when it cannot be; the port may lie outside
// 1..65535. Errors: "malformed PASV: <message>" without a "(" before a ")",
// "malformed PASV body: <message>" for anything but six fields between them.
base::Result<std::string> ParsePASV(std::string_view message);

}  // namespace providers
