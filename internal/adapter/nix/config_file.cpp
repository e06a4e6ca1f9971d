/*
 * Renders a package policy as Nix text and brings one file on disk in line with it. WriteConfig
 * drives the work: ConfigPath picks the file, ReadState classifies it by its first bytes, and the
 * policy then decides between removing the file and replacing it with renderConfig's text. The
 * header that renderConfig puts first is the mark that ReadState looks for on the next call, so
 * both must use the same kConfigHeader. Nothing is remembered in the process between calls; the
 * file itself is the state.
 */
#include "internal/adapter/nix/config_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>

#include "internal/platform/atomic_file.h"
#include "pkg/base/text.h"

namespace nix {

namespace {

// Words that cannot name an attribute without quotes, and the file's own keys.
const std::set<std::string_view> kReservedNames = {"if",     "then",    "else",        "assert",     "with", "let",
                                                   "in",     "rec",     "inherit",     "or",         "allowUnfree",
                                                   "allowBroken"};

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// AllowInsecure counts here although renderConfig has no line for it, so a policy with that flag
// alone still gives a file, with an empty set in it.
bool PolicyIsEmpty(const storeapi::NixPolicy& policy) {
  return !policy.AllowUnfree && !policy.AllowBroken && !policy.AllowInsecure && policy.AcceptLicense.empty();
}

enum class FileState { kAbsent, kManaged, kUnmanaged };

// Only a file that does not exist counts as absent; one that cannot be read
// is an error, so it is neither overwritten nor removed.
base::Result<FileState> ReadState(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A path under a file (ENOTDIR) cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return FileState::kAbsent;
    return base::Fail("read " + path + ": " + platform::SystemErrorText(errno));
  }
  std::string start(kConfigHeader.size(), '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until the header's length is
  // reached or the file ends.
  while (got < start.size()) {
    const ssize_t n = ::read(fd, start.data() + got, start.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error number is kept before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return base::Fail("read " + path + ": " + platform::SystemErrorText(e));
    }
    // The file is shorter than the header; got stays below the full size, so even an empty file
    // ends up as unmanaged.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // What follows the header is not looked at: a managed file with manual edits below it still
  // counts as managed.
  return got == start.size() && start == kConfigHeader ? FileState::kManaged : FileState::kUnmanaged;
}

}  // namespace

base::Result<std::string> ConfigPath(const storeapi::Scope& scope, const ConfigLocation& where) {
  // Any scope other than the system one takes the user path below.
  if (scope == storeapi::kScopeSystem) return where.system_path;
  auto config_home = platform::UserConfigHome(where.getenv);
  if (!config_home) return base::Fail(config_home.error());  // already "home dir: ..."
  return platform::CleanJoin({*config_home, "nixpkgs", "config.nix"});
}

bool validAttrName(std::string_view name) {
  if (name.empty() || IsAsciiDigit(name.front()) || name.front() == '-') return false;
  for (char c : name) {
    // The test goes byte by byte, so a letter outside ASCII fails on its first UTF-8 byte.
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '_' && c != '-') return false;
  }
  // "in" passes the character tests and fails here. The file's own keys are refused because a
  // licence entry of that name would clash with the line renderConfig writes for the setting.
  return !kReservedNames.contains(name);
}

std::string renderConfig(const storeapi::NixPolicy& policy) {
  std::string text;
  text += kConfigHeader;
  text += "\n{\n";
  if (policy.AllowUnfree) text += "  allowUnfree = true;\n";
  if (policy.AllowBroken) text += "  allowBroken = true;\n";
  std::set<std::string> written;
  for (const std::string& entry : policy.AcceptLicense) {
    const std::string name(base::TrimSpace(entry));
    // Validity is tested first, so rejected names never enter the set. With "foo" and " foo" the
    // second insert reports a repeat and adds no line; Nix refuses a set that defines one
    // attribute twice.
    if (!validAttrName(name) || !written.insert(name).second) continue;
    if (name == "android_sdk") {
      text += "  android_sdk.accept_license = true;\n";
    } else {
      text += "  " + name + ".acceptLicense = true;\n";
    }
  }
  text += "}\n";
  return text;
}

base::Result<void> WriteConfig(const storeapi::Scope& scope, const storeapi::NixPolicy& policy,
                               const ConfigLocation& where) {
  auto path = ConfigPath(scope, where);
  if (!path) return base::Fail(path.error());

  auto state = ReadState(*path);
  if (!state) return base::Fail(state.error());
  // This test stands before the branch for an empty policy, so it guards the removal as well as
  // the write.
  if (*state == FileState::kUnmanaged) {
    return base::Fail("refusing to overwrite unmanaged " + *path +
                      "; remove or rename it to let the daemon manage it");
  }

  if (PolicyIsEmpty(policy)) {
    if (*state == FileState::kAbsent) return base::Ok();
    // A file that vanished since ReadState is already in the wanted state, so ENOENT is no
    // failure.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return base::Fail("remove " + *path + ": " + platform::SystemErrorText(errno));
    }
    return base::Ok();
  }

  // The directory has to exist before the atomic write can place its temporary file.
  const std::string dir = std::filesystem::path(*path).parent_path().string();
  if (auto made = platform::MakeDirectories(dir, 0755); !made) {
    return base::Fail(base::Wrap("mkdir " + dir, made.error()));
  }
  return platform::WriteFileAtomic(*path, renderConfig(policy), 0644);
}

}  // namespace nix
