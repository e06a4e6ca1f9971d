// What a start does before the daemon serves: the operations that an earlier
// run left unfinished are finished or undone, and its extraction directories
// go.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "internal/adapter/appimage/adapter.h"
#include "internal/adapter/appimage/extract.h"
#include "internal/adapter/appimage/passing.h"
#include "internal/platform/atomic_file.h"

namespace appimage {

Adapter::~Adapter() {
  if (recovery_lock_fd_ >= 0) ::close(recovery_lock_fd_);
}

namespace {

// The lock beside the database, taken: its descriptor. Held by another
// process, it fails with EWOULDBLOCK.
base::Result<int> TakeRecoveryLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(ErrnoFailure("recovery lock " + path, errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return base::Fail(
          base::Error::WithCause("recovery lock " + path + ": held by another process", ErrnoFailure("flock", err)));
    }
    return base::Fail(ErrnoFailure("recovery lock " + path, err));
  }
  return fd;
}

// What became of a step that failed, as the log says it.
const char* OutcomeText(StepFailure::Outcome outcome) {
  switch (outcome) {
    case StepFailure::Outcome::kDoneLater: return "done on a later try";
    case StepFailure::Outcome::kLeft: return "left for the next start; the app takes no operation until then";
    case StepFailure::Outcome::kFileLeft: return "file left in place";
  }
  return "";
}

}  // namespace

base::Result<Recovered> Adapter::Recover() {
  // A second daemon on the same database must not undo the first one's
  // operations under way; one that is ending lets go of the lock in a moment.
  if (recovery_lock_fd_ < 0) {
    Tries tries;
    auto locked = TryWhilePassing([&] { return TakeRecoveryLock(db_.path() + ".appimage-lock"); }, tries);
    if (!locked) return base::Fail(locked.error());
    recovery_lock_fd_ = *locked;
  }
  auto recovered = RecoverJournal(db_);
  if (!recovered) return base::Fail(recovered.error());
  recovered->extract_dirs = SweepExtractDirs(tempDir());
  return recovered;
}

void RecoverAtStart(Adapter& adapter, const base::Logger& logger) {
  auto recovered = adapter.Recover();
  if (!recovered) {
    logger.Warn("appimage recovery failed", {{"error", recovered.error()}});
    return;
  }
  for (const StepFailure& failure : recovered->failures) {
    logger.Warn("appimage recovery step failed", {{"app", failure.app},
                                                  {"step", failure.step},
                                                  {"error", failure.error},
                                                  {"tries", failure.tries},
                                                  {"outcome", OutcomeText(failure.outcome)}});
  }
  if (recovered->left > 0) logger.Warn("appimage recovery incomplete", {{"left", recovered->left}});
  if (recovered->undone + recovered->finished + recovered->extract_dirs > 0) {
    logger.Info("appimage recovery", {{"undone", recovered->undone},
                                      {"finished", recovered->finished},
                                      {"extraction_dirs", recovered->extract_dirs}});
  }
}

}  // namespace appimage
