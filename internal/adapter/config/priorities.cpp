// The priority in force: the system file (or the built-in priority when it
// does not exist), with the user's file laid over it while the system allows.
#include "internal/adapter/config/files.h"
#include "internal/platform/atomic_file.h"

namespace config {
namespace {

// Removes one priority file, in turn with its writers; a file that does not
// exist counts as removed.
base::Result<void> RemoveFile(const std::string& path) {
  if (auto removed = platform::RemoveFileInTurn(path); !removed) {
    return base::Fail(base::Wrap("remove " + path, removed.error()));
  }
  return base::Ok();
}

}  // namespace

base::Result<storeapi::Priority> Files::LoadSystem() const {
  base::Result<storeapi::Priority> priority = LoadFile(SystemPriorityPath());
  if (!priority && priority.error().Is(ErrNotExist)) return storeapi::DefaultPriority();
  return priority;
}

base::Result<UserPriority> Files::LoadUser() const {
  base::Result<std::string> path = UserConfigPath();
  if (!path) return base::Fail(path.error());
  base::Result<storeapi::Priority> priority = LoadFile(*path);
  if (!priority) {
    if (priority.error().Is(ErrNotExist)) return UserPriority{};
    return base::Fail(priority.error());
  }
  return UserPriority{std::move(*priority), true};
}

base::Result<storeapi::EffectivePriority> Files::LoadEffective() const {
  base::Result<storeapi::Priority> system = LoadSystem();
  if (!system) return base::Fail(system.error());
  base::Result<UserPriority> user = LoadUser();
  if (!user) return base::Fail(user.error());

  storeapi::EffectivePriority effective;
  // Merge keeps the system's AllowUserOverride: a user file cannot change it.
  bool use_user_file = user->exists && system->AllowUserOverride;
  static_cast<storeapi::Priority&>(effective) = use_user_file ? system->Merge(user->priority) : *system;
  effective.SystemOverride = !system->AllowUserOverride;
  effective.HasUserFile = user->exists;
  return effective;
}

base::Result<void> Files::SaveUser(const storeapi::Priority& priority) const {
  base::Result<std::string> path = UserConfigPath();
  if (!path) return base::Fail(path.error());
  return SaveFile(*path, priority);
}

base::Result<void> Files::ResetUser() const {
  base::Result<std::string> path = UserConfigPath();
  if (!path) return base::Fail(path.error());
  return RemoveFile(*path);
}

base::Result<void> Files::SaveSystem(const storeapi::Priority& priority) const {
  return SaveFile(SystemPriorityPath(), priority);
}

base::Result<void> Files::ResetSystem() const { return RemoveFile(SystemPriorityPath()); }

}  // namespace config
