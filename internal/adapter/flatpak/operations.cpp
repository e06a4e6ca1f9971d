// The package operations, the repository calls and the maintenance calls.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <system_error>

#include "internal/adapter/flatpak/adapter.h"
#include "pkg/base/text.h"

namespace flatpak {

namespace {

// The helpers below take these lists by value and extend the copy, so the constants stay as they
// are. `-y` and `--noninteractive` keep flatpak from waiting for an answer nobody can give.
const std::vector<std::string> kInstall = {"install", "-y", "--noninteractive"};
const std::vector<std::string> kUninstall = {"uninstall", "-y", "--noninteractive"};
const std::vector<std::string> kUpdate = {"update", "-y", "--noninteractive"};

// Separates the fixed words of a command from the values that come from
// callers, so the tool never reads such a value as an option.
constexpr const char* kEndOfOptions = "--";

// `words`, the end-of-options marker, then `values`.
std::vector<std::string> WithValues(std::vector<std::string> words, std::initializer_list<std::string> values) {
  // The marker goes after the options already in `words`; an option appended later would be read
  // as a plain value.
  words.push_back(kEndOfOptions);
  words.insert(words.end(), values.begin(), values.end());
  return words;
}

// `words`, the end-of-options marker, the remote when there is one, then the ids.
std::vector<std::string> WithIDs(std::vector<std::string> words, const std::string& remote,
                                 const std::vector<std::string>& ids) {
  words.push_back(kEndOfOptions);
  // An empty remote is left out, not passed as an empty argument, which would sit in the remote's
  // place. With "alpha" the tail is `-- alpha org.a.One`, without a remote `-- org.a.One`.
  if (!remote.empty()) words.push_back(remote);
  words.insert(words.end(), ids.begin(), ids.end());
  return words;
}

base::Error ErrnoError(int number) { return base::Error(std::error_code(number, std::generic_category()).message()); }

// A flatpakref file that exists for one install call and is removed on every
// way out of it.
class TempRefFile {
 public:
  // Each member tells what is still owed: `fd_` is -1 once Write has closed it, and `path_` is
  // empty when creation failed, so nothing foreign is closed or unlinked.
  ~TempRefFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  base::Result<void> Create(const std::string& dir) {
    // mkostemps replaces the six X characters in place, so `pattern` holds the real path
    // afterwards. The 11 passed to it is the length of ".flatpakref", the suffix it must leave
    // alone.
    std::string pattern = dir + "/store-XXXXXX.flatpakref";
    // Exclusive creation with mode 0600.
    const int fd = ::mkostemps(pattern.data(), 11, O_CLOEXEC);
    if (fd < 0) {
      return base::Fail(base::Wrap("create temp flatpakref", base::Error("open " + pattern + ": " +
                                                                         ErrnoError(errno).Text())));
    }
    // Both members are set only after success, which is when the destructor takes over the file.
    fd_ = fd;
    path_ = pattern;
    return base::Ok();
  }

  // Writes all of `text` and closes the file, so it can be used once per Create. Empty text skips
  // the loop and leaves an empty file.
  base::Result<void> Write(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 sets no errno, so it is reported as EIO instead of looping on without
      // progress.
      if (n <= 0) {
        // The message is built before the close, which could overwrite errno.
        const base::Error cause("write " + path_ + ": " + ErrnoError(n < 0 ? errno : EIO).Text());
        ::close(fd_);
        fd_ = -1;
        return base::Fail(base::Wrap("write flatpakref", cause));
      }
      // A write may take only part of the text; the loop goes on with the rest.
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    // The member is cleared before closing, so the destructor cannot close the same number again,
    // even when this close reports an error.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      return base::Fail(base::Wrap("write flatpakref", base::Error("close " + path_ + ": " + ErrnoError(errno).Text())));
    }
    return base::Ok();
  }

  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

base::Result<void> Adapter::Install(std::stop_token stop, const std::string& op_id, const std::string& package_id) {
  return runOperation(stop, op_id, WithIDs(kInstall, remoteFor(package_id), {package_id}));
}

base::Result<void> Adapter::InstallFlatpakref(std::stop_token stop, const std::string& op_id,
                                              const std::string& flatpakref) {
  // Must stay alive until runOperation has returned: its destructor removes the file the tool
  // reads. The early returns below remove it the same way.
  TempRefFile file;
  if (auto created = file.Create(tempDir()); !created) return created;
  if (auto written = file.Write(flatpakref); !written) return written;
  std::vector<std::string> args = kInstall;
  // `--from` is an option and so has to stand before the marker that WithValues adds.
  args.push_back("--from");
  return runOperation(stop, op_id, WithValues(std::move(args), {file.path()}));
}

base::Result<void> Adapter::Uninstall(std::stop_token stop, const std::string& op_id,
                                      const std::string& package_id) {
  return runOperation(stop, op_id, WithValues(kUninstall, {package_id}));
}

base::Result<void> Adapter::ApplyUpdate(std::stop_token stop, const std::string& op_id,
                                        const std::string& package_id) {
  return runOperation(stop, op_id, WithValues(kUpdate, {package_id}));
}

base::Result<void> Adapter::ApplyAllUpdates(std::stop_token stop, const std::string& op_id) {
  // With no ids behind it, the update command covers everything installed in the scope.
  return runOperation(stop, op_id, kUpdate);
}

// One install command names at most one remote, so the ids are split by remote and run as several
// commands under the same `op_id`. Ids without a known remote share the group with the empty name.
base::Result<void> Adapter::InstallBatch(std::stop_token stop, const std::string& op_id,
                                         const std::vector<std::string>& package_ids) {
  // Groups in the order their remote first appears; ids keep their order.
  std::vector<std::string> remotes;
  std::map<std::string, std::vector<std::string>> ids_by_remote;
  for (const std::string& id : package_ids) {
    const std::string remote = remoteFor(id);
    // try_emplace leaves an existing group alone; `added` is true only for the first id of a
    // remote, which fixes that remote's place in the order.
    auto [group, added] = ids_by_remote.try_emplace(remote);
    if (added) remotes.push_back(remote);
    group->second.push_back(id);
  }
  // Walks the vector because the map is sorted by name. The first failure ends the batch; groups
  // that already ran stay installed.
  for (const std::string& remote : remotes) {
    if (auto ran = runOperation(stop, op_id, WithIDs(kInstall, remote, ids_by_remote[remote])); !ran) return ran;
  }
  return base::Ok();
}

base::Result<void> Adapter::UninstallBatch(std::stop_token stop, const std::string& op_id,
                                           const std::vector<std::string>& package_ids) {
  return runOperation(stop, op_id, WithIDs(kUninstall, "", package_ids));
}

base::Result<void> Adapter::ApplyUpdateBatch(std::stop_token stop, const std::string& op_id,
                                             const std::vector<std::string>& package_ids) {
  return runOperation(stop, op_id, WithIDs(kUpdate, "", package_ids));
}

base::Result<void> Adapter::Reinstall(std::stop_token stop, const std::string& op_id,
                                      const std::string& package_id) {
  // The origin has to be asked for before the uninstall, since an app that is gone has none to
  // show. A failed query leaves it empty, and the install then names no remote.
  std::string origin;
  if (auto shown = runCaptured(stop, WithValues({"info", "--show-origin"}, {package_id}))) {
    origin = std::string(base::TrimSpace(*shown));
  }
  if (auto removed = Uninstall(stop, op_id, package_id); !removed) return removed;
  return runOperation(stop, op_id, WithIDs(kInstall, origin, {package_id}));
}

base::Result<void> Adapter::AddRepository(std::stop_token stop, const std::string& name, const std::string& url) {
  // With `--if-not-exists` a remote name that is already configured is not an error.
  return runPlain(stop, WithValues({"remote-add", "--if-not-exists"}, {name, url}));
}

base::Result<void> Adapter::RemoveRepository(std::stop_token stop, const std::string& name) {
  return runPlain(stop, WithValues({"remote-delete", "--force"}, {name}));
}

base::Result<void> Adapter::Refresh(std::stop_token stop) {
  // An error from runPlain does not say which command failed, so Refresh and Clean put the command
  // in front. The index is left untouched on failure.
  if (auto ran = runPlain(stop, {"update", "--appstream"}); !ran) {
    return base::Fail(base::Wrap("flatpak update --appstream", ran.error()));
  }
  // A catalogue that fails to load keeps the index's previous content; the
  // refresh itself has succeeded.
  if (index_) (void)index_->Refresh();
  return base::Ok();
}

base::Result<void> Adapter::Clean(std::stop_token stop) {
  if (auto ran = runPlain(stop, {"uninstall", "--unused", "-y", "--noninteractive"}); !ran) {
    return base::Fail(base::Wrap("flatpak uninstall --unused", ran.error()));
  }
  return base::Ok();
}

}  // namespace flatpak
