// The AppImage catalogue feed: one JSON document listing every catalogued
// AppImage, stored whole in the table "appimage_catalog".
#pragma once

#include <stop_token>
#include <string>

#include "internal/adapter/appimage/feed_reader.h"
#include "internal/adapter/storage/database.h"
#include "internal/platform/http_client.h"
#include "pkg/base/error.h"

namespace appimage {

// The client of the feed: 60 s for the whole exchange, the environment's
// proxy, the store's user agent and a cap on the body.
platform::HttpClientOptions FeedClientOptions();

// Downloads the feed at `url` and replaces the catalogue with its entries in
// one transaction; on any failure the previous catalogue stays. Entries whose
// names are not fit for app names are skipped, repositories that are not
// "owner/name" are left out. An empty `url` stands for the public feed.
// Errors: "request: ...", "fetch <url>: ...", "fetch <url>: status N",
// "read body: ...", "parse feed: ...", "begin tx: ...", "clear: ...",
// "prepare: ...", "insert <name>: ...", "commit: ...".
base::Result<void> fetchAndStoreFeed(std::stop_token stop, storage::Database& db, const std::string& url,
                                     const platform::HttpClient& client);

}  // namespace appimage
