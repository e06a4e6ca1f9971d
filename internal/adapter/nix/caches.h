// The Nix backend's two tables in the state database: package details from the
// search service ("nix_es_cache", fresh for 6 hours) and package metadata
// evaluated from a locked flake ("nix_meta_cache", never expires).
//
// The stores hold only the database handle, which serialises its own use, so
// any number of threads may call them at once. Every value is bound.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/adapter/storage/database.h"
#include "pkg/base/error.h"
#include "pkg/storeapi/records.h"

namespace nix {

// One package's metadata, as evaluated and as cached.
struct nixMeta {
  std::string Description;
  std::string LongDescription;
  std::string Homepage;
  std::string License;
  std::vector<std::string> Maintainers;
  bool operator==(const nixMeta&) const = default;
};

// The current time in Unix seconds; injectable for tests.
using UnixClock = std::function<std::int64_t()>;
std::int64_t SystemUnixNow();

// How long search-service details are served from the cache.
inline constexpr std::int64_t kESCacheSeconds = 6 * 60 * 60;

class esStore {
 public:
  esStore(storage::Database& db, UnixClock now) : db_(db), now_(std::move(now)) {}

  // The cached package, when a row exists, is at most 6 hours old (a time in
  // the future counts as fresh) and decodes. Any failure reads as a miss.
  std::optional<storeapi::Package> Get(std::stop_token stop, const std::string& index_key,
                                       const std::string& attr) const;
  // Stores or replaces the row; errors are dropped, the cache being optional.
  void Put(std::stop_token stop, const std::string& index_key, const std::string& attr,
           const storeapi::Package& package) const;

 private:
  storage::Database& db_;
  UnixClock now_;
};

class metaStore {
 public:
  explicit metaStore(storage::Database& db) : db_(db) {}

  // The row for the flake and attribute; any failure reads as a miss.
  std::optional<nixMeta> Get(std::stop_token stop, const std::string& flake_url, const std::string& attr) const;
  // Writes every entry in one transaction: all of them or none.
  base::Result<void> PutBatch(std::stop_token stop, const std::string& flake_url,
                              const std::map<std::string, nixMeta>& entries) const;

 private:
  storage::Database& db_;
};

// Create their tables when missing. Failures: "nix es cache schema: ...",
// "nix meta schema: ...".
base::Result<std::unique_ptr<esStore>> newESStore(storage::Database& db, UnixClock now = SystemUnixNow);
base::Result<std::unique_ptr<metaStore>> newMetaStore(storage::Database& db);

// Fills the package's empty fields from the metadata; nothing else changes.
void applyMeta(storeapi::Package& package, const nixMeta& meta);

}  // namespace nix
