#include "internal/platform/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {
namespace {

// One mutex per target path, alive while some writer holds it.
class PathLocks {
 public:
  std::shared_ptr<std::mutex> For(const std::string& path) {
    std::lock_guard guard(mu_);
    std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<std::mutex>& slot = locks_[path];
    std::shared_ptr<std::mutex> lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<std::mutex>();
      slot = lock;
    }
    return lock;
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

PathLocks& Locks() {
  static PathLocks* locks = new PathLocks();  // never destroyed: writers may run at exit
  return *locks;
}

// The key under which writers of one file take turns: the absolute, cleaned path.
std::string LockKey(const std::string& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return path;
  return absolute.lexically_normal().string();
}

base::Error SystemError(int errno_value) { return base::Error(SystemErrorText(errno_value)); }

// 0, or the errno of the failed write.
int WriteAll(int fd, std::string_view contents) {
  while (!contents.empty()) {
    ssize_t n = ::write(fd, contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// 0, or the errno of opening or flushing `path` (opened with `flags`).
int Fsync(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// Makes the rename itself durable; a failure here loses nothing that a reader could see.
void SyncParent(const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  (void)Fsync(dir.empty() ? "." : dir.string(), O_DIRECTORY);
}

constexpr std::string_view kTemporaryInfix = ".tmp-";
constexpr std::size_t kTemporaryRandomChars = 6;  // the XXXXXX of mkostemp

// Removes "<name>.tmp-XXXXXX" files of `path` that no writer holds a lock on:
// a writer that crashed left them. Writers of this process are kept out by
// the caller's turn; one of another process holds its lock.
void RemoveStaleTemporaries(const std::string& path) {
  const std::filesystem::path target(path);
  const std::string prefix = target.filename().string() + std::string(kTemporaryInfix);
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix) || name.size() != prefix.size() + kTemporaryRandomChars) continue;
    int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ::unlink(entry.path().c_str());
    }
    ::close(fd);
  }
}

// The mode and owner to give the new file in place of `path`'s.
struct Ownership {
  mode_t mode;
  std::optional<std::pair<uid_t, gid_t>> owner;
};
Ownership OwnershipFor(const std::string& path, mode_t mode, ExistingFile existing) {
  struct stat st {};
  if (existing != ExistingFile::kKeepModeAndOwner || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return {mode, std::nullopt};
  }
  return {static_cast<mode_t>(st.st_mode & 07777), std::make_pair(st.st_uid, st.st_gid)};
}

}  // namespace

std::string SystemErrorText(int errno_value) {
  char buffer[256];
  // GNU strerror_r returns the text, in the buffer or elsewhere.
  std::string text = ::strerror_r(errno_value, buffer, sizeof buffer);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

base::Result<void> MakeDirectories(const std::string& dir, mode_t mode) {
  std::filesystem::path target = std::filesystem::path(dir).lexically_normal();
  std::filesystem::path partial;
  for (const std::filesystem::path& element : target) {
    partial /= element;
    if (element.empty()) continue;  // the trailing "" of a path ending in "/"
    if (::mkdir(partial.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(partial.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return base::Fail(SystemError(ENOTDIR));
    }
    return base::Fail(SystemError(err));
  }
  return base::Ok();
}

base::Result<void> WriteFileAtomic(const std::string& path, std::string_view contents, mode_t mode,
                                   ExistingFile existing) {
  std::shared_ptr<std::mutex> lock = Locks().For(LockKey(path));
  std::lock_guard turn(*lock);
  RemoveStaleTemporaries(path);

  std::string temporary = path + std::string(kTemporaryInfix) + std::string(kTemporaryRandomChars, 'X');
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Wrap("write " + temporary, SystemError(errno)));
  ::flock(fd, LOCK_EX);  // marks the file as in use until it is renamed or removed

  // Removes the temporary file and reports the step that failed.
  auto fail = [&](const std::string& context, int errno_value) -> base::Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return base::Fail(base::Wrap(context, SystemError(errno_value)));
  };
  const std::string write_context = "write " + temporary;

  const Ownership ownership = OwnershipFor(path, mode, existing);
  // A writer that may not give the file away keeps it as its own; the owner
  // goes first because a change of owner clears the set-id bits of the mode.
  if (ownership.owner) (void)::fchown(fd, ownership.owner->first, ownership.owner->second);
  if (::fchmod(fd, ownership.mode) != 0) return fail(write_context, errno);
  if (int err = WriteAll(fd, contents); err != 0) return fail(write_context, err);
  if (::fsync(fd) != 0) return fail(write_context, errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(write_context, errno);
  if (::rename(temporary.c_str(), path.c_str()) != 0) return fail("rename " + temporary + " -> " + path, errno);
  SyncParent(path);
  return base::Ok();
}

void RemoveLeftoverTemporaries(const std::string& path) {
  std::shared_ptr<std::mutex> lock = Locks().For(LockKey(path));
  std::lock_guard turn(*lock);
  RemoveStaleTemporaries(path);
}

base::Result<void> SyncFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return base::Ok();
  if (int err = Fsync(path, O_NOFOLLOW); err != 0) return base::Fail(SystemError(err));
  return base::Ok();
}

base::Result<void> SyncDirectory(const std::string& dir) {
  if (int err = Fsync(dir, O_DIRECTORY); err != 0) return base::Fail(SystemError(err));
  return base::Ok();
}

base::Result<bool> RemoveFileInTurn(const std::string& path) {
  std::shared_ptr<std::mutex> lock = Locks().For(LockKey(path));
  std::lock_guard turn(*lock);
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(SystemError(errno));
}

}  // namespace platform
