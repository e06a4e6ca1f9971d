// Update providers: stateless objects that each know one kind of release
// source for an installed AppImage (a fixed file address, GitHub, GitLab, a
// Gitea-style forge, an FTP directory, a zsync address).
//
// A provider is asked two things: whether a newer release exists for what is
// installed (IsUpdateAvailable) and where that release is (Resolve). Every call
// builds its own requests, so any number of calls may run at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace providers {

// The update source of one installed AppImage, stored as JSON in its row
// (config.h has the JSON form). Which members a provider reads is noted here.
struct Config {
  std::string Provider{};         // provider name; stored with the row, never read by a provider
  std::string Embedded{};         // the AppImage's embedded update information ("static", "github")
  std::string Repo{};             // "owner/name"; GitLab also takes groups ("group/sub/name")
  std::string Host{};             // server host ("gitlab", "codeberg": public service when empty; "forgejo": required)
  std::string URL{};              // file or directory address ("static", "zsync", "ftp")
  std::string AssetPattern{};     // file-name pattern of the wanted asset (all but "static" and "zsync")
  std::string Tag{};              // release tag; empty or "latest": the newest release
  bool AllowPrereleases = false;  // also drafts and pre-releases ("github", "codeberg", "forgejo")

  bool operator==(const Config&) const = default;
};

// What the caller knows of the installed file.
struct Current {
  std::string Path{};
  std::int64_t Size = 0;  // bytes; 0 when unknown
  std::string SHA1{};     // hexadecimal; read by no provider
  std::string SHA256{};   // hexadecimal; empty when unknown
  std::string Version{};  // read by no provider
};

// One resolved release.
struct UpdateInfo {
  std::string DownloadURL{};
  std::string ZsyncURL{};  // its zsync control file, when known
  std::string Version{};   // when known
  std::string SHA256{};    // hexadecimal digest of the download, when the server states one
  std::int64_t Size = 0;   // bytes; 0 when unknown (-1 from "static" when the server states no length)
};

class UpdateProvider {
 public:
  virtual ~UpdateProvider() = default;

  // The start of the embedded update information this provider understands;
  // empty for providers that read none.
  virtual std::string_view EmbeddedPrefix() const = 0;
  // Resolves the release first; its error is returned unchanged.
  virtual base::Result<bool> IsUpdateAvailable(std::stop_token stop, const Config& config,
                                               const Current& current) const = 0;
  // The name stored with the row.
  virtual std::string_view Name() const = 0;
  // Every success names a release.
  virtual base::Result<UpdateInfo> Resolve(std::stop_token stop, const Config& config) const = 0;
};

// How the FTP provider bounds its dialogue with a server.
struct FtpOptions {
  std::chrono::milliseconds dial_timeout{30000};     // each TCP connection, name lookup included
  std::chrono::milliseconds reply_timeout{30000};    // each reply of the server
  std::chrono::milliseconds listing_timeout{60000};  // the whole name listing
  std::size_t max_reply_bytes = 64 * 1024;           // one reply, all its lines
  std::size_t max_listing_bytes = 4 * 1024 * 1024;   // the whole name listing
};

// Where the providers find their services and how long they wait. The
// defaults are the public services; tests point them at loopback servers.
struct Options {
  std::string github_api = "https://api.github.com";
  std::string gitlab_host = "gitlab.com";
  std::string codeberg_host = "codeberg.org";
  // Scheme of the GitLab, Codeberg and Forgejo addresses; "http" only in tests.
  std::string forge_scheme = "https";
  // Every HTTP request, from connecting to the end of the body.
  std::chrono::milliseconds http_timeout{30000};
  FtpOptions ftp{};
};

}  // namespace providers
