// A throw-away machine for the configuration tests: a system directory and a
// home directory under one temporary root, and an environment of our own.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/adapter/config/files.h"

namespace config {

// Only the root directory exists after SetUp; the system and home directories appear when Write()
// first needs them, so a test that writes nothing runs with no configuration files.
class ConfigFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "config-test-XXXXXX").string();
    // mkdtemp replaces the X's in the pattern itself, so the string must be writable and holds the
    // real path afterwards. A failed ASSERT here keeps the test body from running.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    system_dir_ = root_ / "etc" / "quillmoor" / "store";
    home_ = root_ / "home";
    env_["HOME"] = home_.string();
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  Files MakeFiles() const {
    // The lookup owns a copy, so changes to env_ reach only Files objects made after them.
    std::map<std::string, std::string> env = env_;
    return Files(system_dir_.string(), [env](const char* name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    });
  }

  std::filesystem::path UserDir() const { return home_ / ".config" / "quillmoor" / "store"; }
  std::filesystem::path SystemFile(const char* name) const { return system_dir_ / name; }
  std::filesystem::path UserFile(const char* name) const { return UserDir() / name; }

  static void Write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A missing file reads as an empty text, just like an empty one; a test that cares must check
  // for existence separately.
  static std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::filesystem::path root_;
  std::filesystem::path system_dir_;
  std::filesystem::path home_;
  std::map<std::string, std::string> env_;
};

}  // namespace config
