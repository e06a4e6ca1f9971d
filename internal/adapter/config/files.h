// The TOML configuration files of one daemon: daemon settings ("store.toml"),
// priority rules ("priority.toml") and AppImage settings ("appimage.toml").
//
// Each file may exist once for the machine, in the system directory, and once
// per user, under the user's configuration directory. A missing file is never
// an error: the lower layer, or the built-in default, stands. Nothing is kept
// between calls; every call reads or writes its files afresh.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/user_dirs.h"
#include "pkg/base/error.h"
#include "pkg/storeapi/records.h"

namespace config {

inline constexpr std::string_view kSystemDir = "/etc/quillmoor/store";
inline constexpr std::string_view kDaemonSettingsFile = "store.toml";
inline constexpr std::string_view kPriorityFile = "priority.toml";
inline constexpr std::string_view kAppImageSettingsFile = "appimage.toml";

using platform::Getenv;
using platform::ProcessGetenv;

// The outcome of a layered load: the value as far as it was built, and the
// failure that stopped the layering, if any.
template <class T>
struct Loaded {
  T value;
  std::optional<base::Error> error;
};

// The user's priority file: its rules, and whether it exists at all.
struct UserPriority {
  storeapi::Priority priority;
  bool exists = false;
  bool operator==(const UserPriority&) const = default;
};

class Files {
 public:
  // `system_dir` holds the machine-wide files; `getenv` answers XDG_CONFIG_HOME
  // and HOME for the user's files.
  explicit Files(std::string system_dir = std::string(kSystemDir), Getenv getenv = ProcessGetenv);

  // --- Paths ------------------------------------------------------------------
  std::string SystemPath(std::string_view file) const;
  // `file` under "<configuration directory>/quillmoor/store"; fails with
  // "home dir: ..." when the home directory is needed and unknown.
  base::Result<std::string> UserPath(std::string_view file) const;
  // The user file for scope "user", the system file for any other scope.
  base::Result<std::string> DaemonSettingsPath(const storeapi::Scope& scope) const;
  base::Result<std::string> UserDaemonSettingsPath() const;
  base::Result<std::string> UserAppImagePath() const;
  // The user's priority file.
  base::Result<std::string> UserConfigPath() const;
  std::string SystemPriorityPath() const;

  // --- Daemon settings ----------------------------------------------------------
  // The built-in defaults, then the system file, then (scope "user") the user file.
  Loaded<storeapi::DaemonSettings> LoadDaemonSettings(const storeapi::Scope& scope) const;
  // Writes the whole record to the file of the scope.
  base::Result<void> SaveDaemonSettings(const storeapi::Scope& scope, const storeapi::DaemonSettings& settings) const;

  // --- AppImage settings (read only) ---------------------------------------------
  Loaded<storeapi::AppImageSettings> LoadAppImageSettings(const storeapi::Scope& scope) const;

  // --- Priorities -----------------------------------------------------------------
  // The system file, or the built-in priority when it does not exist.
  base::Result<storeapi::Priority> LoadSystem() const;
  base::Result<UserPriority> LoadUser() const;
  // The priority in force for the per-user daemon: the system rules with the
  // user's laid over them while the system allows user overrides.
  base::Result<storeapi::EffectivePriority> LoadEffective() const;
  base::Result<void> SaveUser(const storeapi::Priority& priority) const;
  // Removes the user's file; a missing file counts as removed.
  base::Result<void> ResetUser() const;
  base::Result<void> SaveSystem(const storeapi::Priority& priority) const;
  base::Result<void> ResetSystem() const;

 private:
  base::Result<std::string> ConfigHome() const;

  std::string system_dir_;
  Getenv getenv_;
};

// --- Single files (no layering) -------------------------------------------------

// Lays the daemon settings file at `path` over `settings`. A missing file
// changes nothing; a failure changes nothing either.
base::Result<void> MergeDaemonFile(const std::string& path, storeapi::DaemonSettings& settings);
base::Result<void> MergeAppImageFile(const std::string& path, storeapi::AppImageSettings& settings);

// Reads one priority file as written: an absent key reads as false or empty.
// A missing file fails with an error that Is(ErrNotExist).
base::Result<storeapi::Priority> LoadFile(const std::string& path);
// Writes one priority file (directory created, file replaced atomically).
base::Result<void> SaveFile(const std::string& path, const storeapi::Priority& priority);

// --- Errors -----------------------------------------------------------------------

// The cause of a failed read of a file that does not exist.
extern const base::Error ErrNotExist;
// "user priority overrides disabled by system policy"
extern const base::Error ErrUserOverrideDisabled;

}  // namespace config
