// The two cache tables on real SQLite files.
#include "internal/adapter/nix/caches.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace nix {
namespace {

using ::testing::ElementsAre;

// Drives both stores against a SQLite file in a directory of the test's own, and looks at the rows
// through the raw database handle where the store's answer alone would not prove enough. The
// fixture owns the database and a clock moved by hand; the stores borrow the database by
// reference, so it has to outlive them. Because a read turns any failure into a miss, age, an
// undecodable row, a failed batch and a closed handle are provoked one at a time. The
// parameterised suite at the end merges metadata into packages and needs no database.
nixMeta Described(std::string description) {
  nixMeta meta;
  meta.Description = std::move(description);
  return meta;
}

// Process id and test name together form the directory name, so test processes running side by
// side do not open each other's files.
class CachesTest : public ::testing::Test {
 protected:
  CachesTest() {
    dir_ = std::filesystem::temp_directory_path() / ("nix-caches-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    auto db = storage::Open((dir_ / "state.db").string());
    EXPECT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
  }
  // This body runs before db_ is destroyed, so the files are unlinked while the database may still
  // be open, which POSIX allows.
  ~CachesTest() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
  std::unique_ptr<storage::Database> db_;
  // A store built with a lambda over this member sees a new value at its next call, without being
  // rebuilt.
  std::int64_t now_ = 1'700'000'000;
};

TEST_F(CachesTest, DetailsStayFreshForExactlySixHours) {
  auto store = newESStore(*db_, [this] { return now_; });
  ASSERT_TRUE(store) << store.error().Text();
  storeapi::Package package;
  package.ID = "hello";
  package.Name = "hello";
  package.Summary = "Says hello";
  (*store)->Put({}, "latest-48-nixos-unstable#2", "hello", package);

  // The row was stamped at 1,700,000,000 and the clock now reads 1,700,021,600. An age of exactly
  // 21,600 seconds is still fresh; 21,601 is a miss.
  now_ += kESCacheSeconds;
  auto fresh = (*store)->Get({}, "latest-48-nixos-unstable#2", "hello");
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, package);

  now_ += 1;
  EXPECT_FALSE((*store)->Get({}, "latest-48-nixos-unstable#2", "hello").has_value());
  // Nothing was stored under this index key, so the same attribute misses: the key is the pair,
  // not the attribute alone.
  EXPECT_FALSE((*store)->Get({}, "latest-48-nixos-24.05#2", "hello").has_value());

  // The stale row stays until a new lookup overwrites it.
  auto rows = db_->Query("SELECT COUNT(*) FROM nix_es_cache");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->front().Int(0), 1);
  package.Version = "2.0";
  (*store)->Put({}, "latest-48-nixos-unstable#2", "hello", package);
  // The second write stamped the row with the current clock, 1,700,021,601, which makes the
  // expired entry readable again.
  auto updated = (*store)->Get({}, "latest-48-nixos-unstable#2", "hello");
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->Version, "2.0");

  // A row from the future counts as fresh; one that does not decode is a miss.
  now_ -= 1000;
  EXPECT_TRUE((*store)->Get({}, "latest-48-nixos-unstable#2", "hello").has_value());
  // The text is valid JSON, but ID holds a number where a string is expected. The row is still
  // fresh, so the miss comes from decoding.
  ASSERT_TRUE(db_->Exec("UPDATE nix_es_cache SET pkg_json = '{\"ID\": 5}'"));
  EXPECT_FALSE((*store)->Get({}, "latest-48-nixos-unstable#2", "hello").has_value());
}

TEST_F(CachesTest, MetadataStoresEmptyTextsAsNullAndMaintainersSplitAtTheSeparator) {
  auto store = newMetaStore(*db_);
  ASSERT_TRUE(store) << store.error().Text();
  // The literal is split after \x1f because a hex escape takes every hex digit that follows, and
  // the "b" would become part of it. That byte separates maintainers in the column, so two names
  // go in and three come out.
  const std::map<std::string, nixMeta> entries = {
      {"hello", nixMeta{"Says hello", "", "https://example.org", "GPL-3.0+", {"Ann", "Bo\x1f" "b"}}},
      {"bare", nixMeta{}},
  };
  ASSERT_TRUE((*store)->PutBatch({}, "github:NixOS/nixpkgs/abc", entries));

  auto hello = (*store)->Get({}, "github:NixOS/nixpkgs/abc", "hello");
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->Description, "Says hello");
  EXPECT_EQ(hello->LongDescription, "");
  EXPECT_THAT(hello->Maintainers, ElementsAre("Ann", "Bo", "b"));

  auto bare = (*store)->Get({}, "github:NixOS/nixpkgs/abc", "bare");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, nixMeta{});
  // The raw columns have to be read here, since Get returns an empty string for NULL. The AND
  // chain gives 1 just when all five are NULL.
  auto nulls = db_->QueryRow(
      "SELECT description IS NULL AND long_description IS NULL AND homepage IS NULL AND license IS NULL"
      " AND maintainers IS NULL FROM nix_meta_cache WHERE attr = ?",
      {std::string("bare")});
  // The first operand rules out a failed query, the second a missing row; both must hold before
  // the value is dereferenced.
  ASSERT_TRUE(nulls && *nulls);
  EXPECT_EQ((*nulls)->Int(0), 1);

  EXPECT_FALSE((*store)->Get({}, "github:NixOS/nixpkgs/other", "hello").has_value());
  EXPECT_TRUE((*store)->PutBatch({}, "x", {}));
}

TEST_F(CachesTest, AFailingStatementRollsTheWholeBatchBack) {
  auto store = newMetaStore(*db_);
  ASSERT_TRUE(store);
  // The trigger makes SQLite itself refuse one chosen row, so the failure arrives in the middle of
  // an open transaction.
  ASSERT_TRUE(db_->Exec(
      "CREATE TRIGGER refuse_bad BEFORE INSERT ON nix_meta_cache WHEN NEW.attr = 'bad'"
      " BEGIN SELECT RAISE(ABORT, 'bad attribute'); END"));
  // "a" sorts before "bad", so it is written first and must be rolled back.
  auto r = (*store)->PutBatch({}, "flake", {{"a", Described("A")}, {"bad", Described("B")}, {"c", Described("C")}});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::StartsWith("nix meta exec: "));
  EXPECT_FALSE((*store)->Get({}, "flake", "a").has_value());

  // Values that look like SQL stay values.
  ASSERT_TRUE((*store)->PutBatch({}, "f'; DROP TABLE nix_meta_cache; --", {{"x'y", Described("D")}}));
  EXPECT_TRUE((*store)->Get({}, "f'; DROP TABLE nix_meta_cache; --", "x'y").has_value());
}

TEST_F(CachesTest, ABatchWhoseUpsertCannotBePreparedWritesNothing) {
  auto store = newMetaStore(*db_);
  ASSERT_TRUE(store);
  // A table without the key the upsert names: the statement fails to prepare.
  ASSERT_TRUE(db_->ExecScript(
      "DROP TABLE nix_meta_cache; CREATE TABLE nix_meta_cache (flake_url TEXT, attr TEXT, description TEXT,"
      " long_description TEXT, homepage TEXT, license TEXT, maintainers TEXT)"));
  auto r = (*store)->PutBatch({}, "flake", {{"a", Described("A")}, {"b", Described("B")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "nix meta prepare: ON CONFLICT clause does not match any PRIMARY KEY or UNIQUE constraint");
  EXPECT_EQ((*db_->QueryRow("SELECT count(*) FROM nix_meta_cache"))->Int(0), 0);
  EXPECT_TRUE(db_->Exec("INSERT INTO nix_meta_cache (attr) VALUES ('x')")) << "the transaction was ended";
}

TEST_F(CachesTest, ClosedDatabaseReadsAsMissesAndFailsSchema) {
  // Both stores are created while the database is open, because creating them runs the schema
  // statement, which fails after Close, as the end of this test shows.
  auto es = newESStore(*db_);
  auto meta = newMetaStore(*db_);
  ASSERT_TRUE(es && meta);
  ASSERT_TRUE(db_->Close());
  EXPECT_FALSE((*es)->Get({}, "i", "a").has_value());
  (*es)->Put({}, "i", "a", storeapi::Package{});
  EXPECT_FALSE((*meta)->Get({}, "f", "a").has_value());
  auto failed = newMetaStore(*db_);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Text(), ::testing::StartsWith("nix meta schema: "));
  auto failed_es = newESStore(*db_);
  ASSERT_FALSE(failed_es);
  EXPECT_THAT(failed_es.error().Text(), ::testing::StartsWith("nix es cache schema: "));
}

struct ApplyCase {
  std::string name;
  storeapi::Package before;
  nixMeta meta;
  storeapi::Package after;
};

// Without a developer, AppStream stays unset, which differs from an AppStream with an empty
// Developer. The comparison therefore also catches one created without need.
storeapi::Package Pkg(std::string summary, std::string description, std::string homepage = "",
                      std::string license = "", std::optional<std::string> developer = std::nullopt) {
  storeapi::Package p;
  p.Summary = std::move(summary);
  p.Description = std::move(description);
  p.Homepage = std::move(homepage);
  p.License = std::move(license);
  if (developer) {
    p.AppStream = storeapi::AppStream{};
    p.AppStream->Developer = *developer;
  }
  return p;
}

class ApplyMetaTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyMetaTest, FillsOnlyEmptyFields) {
  storeapi::Package p = GetParam().before;
  applyMeta(p, GetParam().meta);
  EXPECT_EQ(p, GetParam().after);
}

// In the first case each text field is taken, yet "m" still lands in Developer because AppStream
// was absent. An empty description prefers the long text, "Long" over "S", and falls back to the
// short one, so "S" can fill both summary and description.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplyMetaTest,
    ::testing::Values(
        ApplyCase{"KeepsWhatIsThere", Pkg("s", "d", "h", "l"), nixMeta{"S", "L", "H", "X", {"m"}},
                  Pkg("s", "d", "h", "l", "m")},
        ApplyCase{"LongDescriptionFirst", Pkg("s", ""), nixMeta{"S", "Long", "", "", {}}, Pkg("s", "Long")},
        ApplyCase{"ShortWhenNoLong", Pkg("", ""), nixMeta{"S", "", "H", "MIT", {}}, Pkg("S", "S", "H", "MIT")},
        ApplyCase{"MaintainersJoined", Pkg("", ""), nixMeta{"", "", "", "", {"Ann", "Bob"}},
                  Pkg("", "", "", "", "Ann, Bob")},
        ApplyCase{"ExistingAppStreamKept", Pkg("", "", "", "", "Dev"), nixMeta{"", "", "", "", {"Ann"}},
                  Pkg("", "", "", "", "Dev")}),
    [](const ::testing::TestParamInfo<ApplyCase>& info) { return info.param.name; });

}  // namespace
}  // namespace nix
