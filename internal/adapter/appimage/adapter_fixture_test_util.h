// A temporary tree with the four scope directories, a state database and an
// adapter over them, for the backend's tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/adapter/appimage/adapter.h"
#include "internal/adapter/storage/database.h"
#include "internal/core/service/recording_emitter_test_util.h"
#include "testing/appimage_builder.h"

namespace appimage::testutil {

namespace fs = std::filesystem;

inline std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteWhole(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

class AdapterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "appimage-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ + "/tmp");
    auto db = storage::Open(root_ + "/state.db");
    ASSERT_TRUE(db) << db.error().Text();
    db_ = std::move(*db);
  }

  void TearDown() override {
    adapter_.reset();
    db_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  ScopePaths TestPaths() const {
    return ScopePaths{root_ + "/apps", root_ + "/share/applications", root_ + "/share/icons", root_ + "/bin"};
  }

  // (Re)builds the adapter with these settings over the same database.
  Adapter& Make(storeapi::AppImageSettings settings = {"", 2, "error"},
                const storeapi::Scope& scope = storeapi::kScopeUser, Options options = {}) {
    if (!options.paths) options.paths = TestPaths();
    if (options.temp_dir.empty()) options.temp_dir = root_ + "/tmp";
    auto adapter = New(scope, &emitter_, *db_, settings, std::move(options));
    EXPECT_TRUE(adapter) << adapter.error().Text();
    adapter_ = std::move(*adapter);
    return *adapter_;
  }

  // The names in the apps directory, sorted.
  std::vector<std::string> AppsDirEntries() const {
    std::vector<std::string> names;
    if (!fs::exists(TestPaths().appsDir)) return names;
    for (const auto& e : fs::directory_iterator(TestPaths().appsDir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Builds an AppImage-shaped file in the test tree and returns its path.
  std::string Build(const testing_support::AppImageSpec& spec, const std::string& file_name) {
    const std::string path = root_ + "/src/" + file_name;
    fs::create_directories(root_ + "/src");
    auto built = testing_support::BuildAppImage(spec, path);
    EXPECT_TRUE(built) << built.error().Text();
    return path;
  }

  // Copies a built file to the app's staging path, as a download leaves it.
  std::string Stage(const std::string& built, const std::string& name) {
    fs::create_directories(TestPaths().appsDir);
    const std::string staged = TestPaths().appsDir + "/" + name + ".AppImage.tmp";
    fs::copy_file(built, staged, fs::copy_options::overwrite_existing);
    return staged;
  }

  // Installs a built file under `name` through integrate.
  void Integrate(const std::string& built, const std::string& name, const std::string& version = "") {
    auto done = adapter_->integrate({}, "op", name, Stage(built, name), "https://example.org/" + name, "", version);
    ASSERT_TRUE(done) << done.error().Text();
  }

  std::string root_;
  std::unique_ptr<storage::Database> db_;
  service::testutil::RecordingEmitter emitter_;
  std::unique_ptr<Adapter> adapter_;
};

}  // namespace appimage::testutil
