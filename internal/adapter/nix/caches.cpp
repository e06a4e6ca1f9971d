/*
 * Keeps two caches of Nix package data in SQL tables. One holds whole packages as JSON and drops
 * them by age; the other holds single metadata fields under a flake URL and has no age limit. The
 * factory functions create the table before they build the store, so a store obtained from them
 * has its table. A read that fails looks the same as a missing entry, while a failed metadata
 * write is reported to the caller. applyMeta then fills the gaps of a package from a cached
 * record.
 */
#include "internal/adapter/nix/caches.h"

#include <chrono>

#include "pkg/storeapi/json.h"

namespace nix {

namespace {

// A control character is used because names can contain commas and blanks. Changing it would leave
// stored lists unsplit.
constexpr char kUnitSeparator = '\x1f';

// The primary key is what the ON CONFLICT clause of the upsert relies on. An existing table is
// left as it is, so a changed column list here doesn't reach it.
constexpr const char* kESSchema =
    "CREATE TABLE IF NOT EXISTS nix_es_cache ("
    " idx TEXT NOT NULL,"
    " attr TEXT NOT NULL,"
    " pkg_json TEXT NOT NULL,"
    " fetched_at INTEGER NOT NULL,"
    " PRIMARY KEY (idx, attr))";

constexpr const char* kMetaSchema =
    "CREATE TABLE IF NOT EXISTS nix_meta_cache ("
    " flake_url TEXT NOT NULL,"
    " attr TEXT NOT NULL,"
    " description TEXT,"
    " long_description TEXT,"
    " homepage TEXT,"
    " license TEXT,"
    " maintainers TEXT,"
    " PRIMARY KEY (flake_url, attr))";

constexpr const char* kESSelect = "SELECT pkg_json, fetched_at FROM nix_es_cache WHERE idx = ? AND attr = ?";
constexpr const char* kESUpsert =
    "INSERT INTO nix_es_cache (idx, attr, pkg_json, fetched_at) VALUES (?, ?, ?, ?)"
    " ON CONFLICT(idx, attr) DO UPDATE SET pkg_json = excluded.pkg_json, fetched_at = excluded.fetched_at";

// The column order matters: metaStore::Get reads the columns by position, 0 to 4.
constexpr const char* kMetaSelect =
    "SELECT description, long_description, homepage, license, maintainers FROM nix_meta_cache"
    " WHERE flake_url = ? AND attr = ?";
// The seven placeholders are bound in this order by PutBatch.
constexpr const char* kMetaUpsert =
    "INSERT INTO nix_meta_cache (flake_url, attr, description, long_description, homepage, license, maintainers)"
    " VALUES (?, ?, ?, ?, ?, ?, ?)"
    " ON CONFLICT(flake_url, attr) DO UPDATE SET description = excluded.description,"
    " long_description = excluded.long_description, homepage = excluded.homepage,"
    " license = excluded.license, maintainers = excluded.maintainers";

// An empty text is stored as NULL.
storage::Value nullable(const std::string& text) {
  if (text.empty()) return nullptr;
  return text;
}

// An empty list gives an empty text, which PutBatch stores as NULL.
std::string JoinMaintainers(const std::vector<std::string>& names) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) joined += kUnitSeparator;
    joined += names[i];
  }
  return joined;
}

std::vector<std::string> SplitMaintainers(const std::string& joined) {
  std::vector<std::string> names;
  // Without this check, an empty text would yield one empty name instead of no names.
  if (joined.empty()) return names;
  std::size_t start = 0;
  // For "ab", separator, "c": the separator is found at 2, "ab" is stored and start becomes 3. The
  // next search finds nothing, and the rest, "c", is added after the loop.
  for (std::size_t sep; (sep = joined.find(kUnitSeparator, start)) != std::string::npos; start = sep + 1) {
    names.push_back(joined.substr(start, sep - start));
  }
  names.push_back(joined.substr(start));
  return names;
}

}  // namespace

// Wall-clock time is needed because the value is stored and compared in later runs, where a steady
// clock's reading would mean nothing.
std::int64_t SystemUnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Result<std::unique_ptr<esStore>> newESStore(storage::Database& db, UnixClock now) {
  if (auto r = db.Exec(kESSchema); !r) return base::Fail(base::Wrap("nix es cache schema", r.error()));
  return std::make_unique<esStore>(db, std::move(now));
}

base::Result<std::unique_ptr<metaStore>> newMetaStore(storage::Database& db) {
  if (auto r = db.Exec(kMetaSchema); !r) return base::Fail(base::Wrap("nix meta schema", r.error()));
  return std::make_unique<metaStore>(db);
}

std::optional<storeapi::Package> esStore::Get(std::stop_token, const std::string& index_key,
                                              const std::string& attr) const {
  auto row = db_.QueryRow(kESSelect, {index_key, attr});
  // The first test catches a failed query, the second a query that found no row.
  if (!row || !*row) return std::nullopt;
  const std::int64_t fetched_at = (*row)->Int(1);
  // An entry exactly kESCacheSeconds old is still used; one second more makes it a miss. The row
  // stays until a Put replaces it.
  if (now_() - fetched_at > kESCacheSeconds) return std::nullopt;
  auto package = storeapi::Unmarshal<storeapi::Package>((*row)->Text(0));
  // JSON that can't be parsed counts as a miss too.
  if (!package) return std::nullopt;
  return std::move(*package);
}

// The result of the write is dropped on purpose: the cache is optional, and a failure must not
// disturb the caller.
void esStore::Put(std::stop_token, const std::string& index_key, const std::string& attr,
                  const storeapi::Package& package) const {
  (void)db_.Exec(kESUpsert, {index_key, attr, storeapi::Marshal(package), now_()});
}

std::optional<nixMeta> metaStore::Get(std::stop_token, const std::string& flake_url, const std::string& attr) const {
  auto row = db_.QueryRow(kMetaSelect, {flake_url, attr});
  if (!row || !*row) return std::nullopt;
  const storage::Row& r = **row;
  return nixMeta{r.Text(0), r.Text(1), r.Text(2), r.Text(3), SplitMaintainers(r.Text(4))};
}

// Writes all entries in one transaction with one prepared statement. An empty map returns before a
// transaction is opened.
base::Result<void> metaStore::PutBatch(std::stop_token, const std::string& flake_url,
                                       const std::map<std::string, nixMeta>& entries) const {
  if (entries.empty()) return base::Ok();
  // The handle begins and commits; how far the function got tells which failed.
  bool began = false;
  // Set only after the last entry, so a failure with this flag true must come from the commit.
  bool written = false;
  auto done = db_.WithTransaction([&](storage::Transaction& tx) -> base::Result<void> {
    began = true;
    auto upsert = tx.Prepare(kMetaUpsert);
    if (!upsert) return base::Fail(base::Wrap("nix meta prepare", upsert.error()));
    for (const auto& [attr, meta] : entries) {
      auto r = upsert->Exec({flake_url, attr, nullable(meta.Description), nullable(meta.LongDescription),
                             nullable(meta.Homepage), nullable(meta.License),
                             nullable(JoinMaintainers(meta.Maintainers))});
      if (!r) return base::Fail(base::Wrap("nix meta exec", r.error()));
    }
    written = true;
    return base::Ok();
  });
  if (done) return base::Ok();
  if (!began) return base::Fail(base::Wrap("nix meta tx", done.error()));
  if (written) return base::Fail(base::Wrap("nix meta commit", done.error()));
  // The function itself failed here, and its error already names the prepare or exec step, so it
  // isn't wrapped again.
  return done;
}

// Only empty fields are filled; what the package already has wins. A missing description takes the
// long text, or the short one if there is no long text.
void applyMeta(storeapi::Package& package, const nixMeta& meta) {
  if (package.Summary.empty()) package.Summary = meta.Description;
  if (package.Description.empty()) {
    package.Description = meta.LongDescription.empty() ? meta.Description : meta.LongDescription;
  }
  if (package.Homepage.empty()) package.Homepage = meta.Homepage;
  if (package.License.empty()) package.License = meta.License;
  // An existing AppStream record is left whole, even if it names no developer. Otherwise
  // maintainers "a" and "b" become the developer text "a, b".
  if (!package.AppStream && !meta.Maintainers.empty()) {
    storeapi::AppStream appstream;
    for (std::size_t i = 0; i < meta.Maintainers.size(); ++i) {
      if (i > 0) appstream.Developer += ", ";
      appstream.Developer += meta.Maintainers[i];
    }
    package.AppStream = std::move(appstream);
  }
}

}  // namespace nix
