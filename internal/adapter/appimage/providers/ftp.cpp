/*
 * Finds the newest file that an FTP directory lists for a pattern and builds its download address.
 * Resolve checks the address, pattern, server and directory before it asks for the listing, so a
 * bad configuration fails without a connection; NewestListedName then chooses from the listing.
 * IsUpdateAvailable resolves again on each call and compares file names only, so any different
 * name counts as an update, with no notion of older or newer.
 */
#include "internal/adapter/appimage/providers/ftp.h"

#include <algorithm>

#include "internal/adapter/appimage/providers/assets.h"
#include "internal/adapter/appimage/providers/ftp_dialogue.h"
#include "internal/adapter/appimage/providers/ftp_url.h"
#include "pkg/base/quote.h"

namespace providers {

// Newest means greatest in byte order, and no dates are read: "app-1.9" ranks above "app-1.10",
// because '9' is greater than '1'.
base::Result<std::optional<std::string>> NewestListedName(std::string_view listing, const AssetPattern& pattern,
                                                          std::stop_token stop) {
  std::optional<std::string> newest;
  while (!listing.empty()) {
    // The last line may lack a line break; both uses of min then keep the cut within the text. For
    // "a\nb" the first pass removes two bytes and the second removes the one left.
    const std::size_t end = std::min(listing.find('\n'), listing.size());
    std::string name = LastElement(listing.substr(0, end));
    listing.remove_prefix(std::min(end + 1, listing.size()));
    if (!IsCandidateName(name, NameBytes::kUtf8OrLatin1)) continue;
    auto fits = pattern.Matches(name, stop);
    if (!fits) return base::Fail(fits.error());
    if (*fits && (!newest || name > *newest)) newest = std::move(name);
  }
  return newest;
}

base::Result<UpdateInfo> FTP::Resolve(std::stop_token stop, const Config& config) const {
  if (config.URL.empty()) return base::Fail("ftp: missing url");
  auto url = ParseURL(config.URL);
  if (!url) return base::Fail(base::Wrap("ftp url", url.error()));
  if (url->scheme != "ftp") return base::Fail("ftp: scheme must be ftp://");
  auto pattern = AssetPattern::Read(config.AssetPattern);
  if (!pattern) return base::Fail(base::Wrap("ftp", pattern.error()));
  // 21 is the standard FTP port, passed as the default for a host without one.
  auto server = SplitServer(url->host, 21);
  if (!server) return base::Fail(base::Wrap("ftp url", server.error()));
  const std::string directory = url->path.empty() ? "/" : url->path;
  // The directory goes into a command line of its own.
  if (directory.find_first_of("\r\n") != std::string::npos) {
    return base::Fail("ftp: directory " + base::Quote(directory) + " holds a line break");
  }

  auto listing = ListDirectory(options_, server->host, server->port, directory, stop);
  if (!listing) return base::Fail(listing.error());
  auto newest = NewestListedName(*listing, *pattern, std::move(stop));
  if (!newest) return base::Fail(base::Wrap("ftp", newest.error()));
  if (!*newest) return base::Fail("ftp: no asset matching " + base::Quote(config.AssetPattern) + " under " + directory);

  // Only the path is replaced, so the other parts of the configured address carry over. With the
  // directory "/" the joined text starts with two slashes, hence CleanPath.
  url->path = CleanPath(directory + "/" + **newest);
  UpdateInfo info;
  info.DownloadURL = FormatURL(*url);
  return info;
}

base::Result<bool> FTP::IsUpdateAvailable(std::stop_token stop, const Config& config, const Current& current) const {
  auto info = Resolve(std::move(stop), config);
  if (!info) return base::Fail(info.error());
  // The name is taken from the decoded path, so an escaped character or a
  // query does not make the same file look new.
  auto download = ParseURL(info->DownloadURL);
  const std::string newest = LastElement(download ? download->path : info->DownloadURL);
  return newest != LastElement(current.Path);
}

}  // namespace providers
