// An offline Flatpak repository built at test time with the real `flatpak`
// tool, and throwaway installations to install from it.
//
//   auto repo = testing_support::FlatpakRepo::Shared();        // built once per test binary
//   auto home = testing_support::FlatpakHome::Create();        // sets HOME, XDG_*, FLATPAK_SYSTEM_DIR
//   home.value()->Flatpak({"--user", "remote-add", "--no-gpg-verify", "testrepo", repo.value()->Url()});
//
// The repository holds a tiny runtime and one app that uses it, with an
// AppStream catalogue (name, summary, licence, category, release version and
// a cached icon), an exported desktop entry and a hicolor icon. Nothing in it
// is ever run. Every directory is readable by all users, so a daemon started
// as another user can install from it. Remotes need "--no-gpg-verify".
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "testing/command.h"
#include "testing/private_bus.h"

namespace testing_support {

class FlatpakRepo {
 public:
  static constexpr const char* kAppID = "org.quillmoor.Hello";
  static constexpr const char* kAppName = "Hello Quillmoor";
  static constexpr const char* kAppSummary = "Says hello from a test repository";
  static constexpr const char* kAppLicense = "MIT";
  static constexpr const char* kAppCategory = "Utility";
  static constexpr const char* kAppBranch = "stable";
  static constexpr const char* kRuntimeID = "org.quillmoor.Platform";
  static constexpr const char* kRuntimeBranch = "1";
  static constexpr const char* kFirstVersion = "1.0";

  // A fresh repository in a new temporary directory, removed by the destructor.
  static base::Result<std::unique_ptr<FlatpakRepo>> Build();
  // One repository for the whole test binary, built on first use and removed
  // at exit. Tests that publish new versions see each other's versions.
  static base::Result<FlatpakRepo*> Shared();

  ~FlatpakRepo();
  FlatpakRepo(const FlatpakRepo&) = delete;
  FlatpakRepo& operator=(const FlatpakRepo&) = delete;

  const std::string& Path() const { return repo_; }
  std::string Url() const { return "file://" + repo_; }
  // The address of a .flatpakrepo file describing the repository without a
  // signing key, so that a plain "flatpak remote-add NAME ADDRESS" adds it
  // with signature checks off.
  std::string RepoFileUrl() const { return "file://" + root_ + "/quillmoor-test.flatpakrepo"; }
  static constexpr const char* kRepoTitle = "Quillmoor Test Repository";
  // The version of the app's latest commit.
  std::string Version() const;

  // Commits the app again with this release version (new content, new
  // catalogue) and updates the repository's summary and catalogue branch.
  base::Result<void> Publish(const std::string& version);

  // A .flatpakref text naming the app in this repository.
  std::string FlatpakrefText(const std::string& suggested_remote) const;

 private:
  FlatpakRepo() = default;
  base::Result<void> WriteApp(const std::string& version);
  base::Result<void> Export(const std::vector<std::string>& args);

  std::string root_;  // everything lives below it
  std::string repo_;
  mutable std::mutex mu_;  // guards version_ and the app's build directory
  std::string version_;
};

struct FlatpakHomeOptions {
  // Sets the variables of Env() in this process while the object lives.
  bool apply_to_process = true;
  // Owner of the whole tree (for a daemon run as another user); -1 keeps root.
  uid_t owner_uid = static_cast<uid_t>(-1);
  gid_t owner_gid = static_cast<gid_t>(-1);
};

// A home directory with a user installation ($XDG_DATA_HOME/flatpak) and a
// system installation ($FLATPAK_SYSTEM_DIR) of its own, so tests never touch
// the machine's installations.
class FlatpakHome {
 public:
  static base::Result<std::unique_ptr<FlatpakHome>> Create(FlatpakHomeOptions options = {});
  ~FlatpakHome();
  FlatpakHome(const FlatpakHome&) = delete;
  FlatpakHome& operator=(const FlatpakHome&) = delete;

  const std::string& Root() const { return root_; }
  std::string Home() const { return root_ + "/home"; }
  std::string DataHome() const { return Home() + "/.local/share"; }
  std::string UserInstallation() const { return DataHome() + "/flatpak"; }
  std::string SystemInstallation() const { return root_ + "/system-flatpak"; }

  // "NAME=value" entries that point `flatpak` at these installations:
  // HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, FLATPAK_SYSTEM_DIR,
  // and FLATPAK_TRIGGERSDIR (an empty directory: no cache-update triggers).
  // FLATPAK_USER_DIR is unset in the process while the object applies.
  std::vector<std::string> Env() const;

  // Runs the real `flatpak` with Env(); fails when it cannot be run or ends
  // unsuccessfully (the error holds its output).
  base::Result<std::string> Flatpak(const std::vector<std::string>& args) const;

 private:
  FlatpakHome() = default;

  std::string root_;
  std::vector<std::unique_ptr<ScopedEnv>> applied_;
};

}  // namespace testing_support
