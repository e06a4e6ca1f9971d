// Test helpers for the Nix adapter: a temporary home for "config.nix", a
// logger that keeps its lines, and options for an adapter wired to the
// stand-in `nix` with a search service that is not there.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal/adapter/nix/adapter.h"
#include "pkg/base/logger.h"
#include "testing/nix_fake.h"
#include "testing/recording_emitter.h"

namespace nix::testing {

class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nix-adapter-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string UserConfig() const { return path_ + "/.config/nixpkgs/config.nix"; }
  std::string SystemConfig() const { return path_ + "/etc/nixpkgs/config.nix"; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class LogLines {
 public:
  base::Logger logger{base::LogLevel::kDebug, [this](std::string_view line) {
                        std::lock_guard lock(mu_);
                        lines_.emplace_back(line);
                      }};
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view text) const {
    for (const std::string& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

using testing_support::RecordingEmitter;

// Options for an adapter that runs the stand-in and keeps its files in `home`.
// The search service points at a port where nothing listens, so every
// service request fails at once.
inline Options FakeOptions(const testing_support::FakeNix& fake, const TempHome& home) {
  Options options;
  options.program = fake.Program();
  options.config.system_path = home.SystemConfig();
  const std::string dir = home.path();
  options.config.getenv = [dir](const char* name) -> std::string {
    return std::string_view(name) == "HOME" ? dir : "";
  };
  options.search.endpoint = "http://127.0.0.1:1/backend";
  return options;
}

}  // namespace nix::testing
