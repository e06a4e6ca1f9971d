#include "internal/adapter/appimage/undo_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "internal/adapter/appimage/names.h"
#include "internal/platform/atomic_file.h"

namespace appimage {

namespace {

// Long enough to tell the kept file apart, short enough for any file system.
constexpr std::size_t kKeptNameBytes = 200;
constexpr int kMaxKeptCandidates = 1000;

base::Error ErrnoError(int number) { return base::Error(platform::SystemErrorText(number)); }

bool Stands(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

// The caller holds the app's busy mark, so no other operation of this
// backend picks the same name meanwhile.
std::string UndoLog::keptName(const std::string& path) const {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string base = BaseName(path).substr(0, kKeptNameBytes);
  for (int n = 1; n <= kMaxKeptCandidates; ++n) {
    std::string candidate = dir + "/." + base + ".kept-" + std::to_string(n);
    const bool taken = std::any_of(changes_.begin(), changes_.end(),
                                   [&](const Change& change) { return change.to == candidate; });
    if (!taken && !Stands(candidate)) return candidate;
  }
  return {};
}

UndoLog::~UndoLog() {
  if (!kept_) Undo();
}

base::Result<std::string> UndoLog::SetAside(const std::string& path, Aside aside) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return base::Fail(ErrnoError(errno));
  }
  if (S_ISDIR(st.st_mode)) return std::string();
  const std::string kept = keptName(path);
  if (kept.empty()) return base::Fail("no free name to set " + path + " aside");
  if (::rename(path.c_str(), kept.c_str()) != 0) return base::Fail(ErrnoError(errno));
  changes_.push_back(Change{.kind = Change::Kind::kMove, .from = path, .to = kept, .set_aside = true, .aside = aside});
  return kept;
}

base::Result<void> UndoLog::Move(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(ErrnoError(errno));
  changes_.push_back(Change{.kind = Change::Kind::kMove, .from = from, .to = to});
  return base::Ok();
}

void UndoLog::Wrote(const std::string& path) { changes_.push_back(Change{.kind = Change::Kind::kWrote, .to = path}); }

void UndoLog::Keep() {
  kept_ = true;
  for (const Change& change : changes_) {
    // A file set aside and moved on since (into the archive) is no longer there.
    if (!change.set_aside || !Stands(change.to)) continue;
    if (change.aside == Aside::kUnlessUnused && !Stands(change.from) &&
        ::rename(change.to.c_str(), change.from.c_str()) == 0) {
      continue;
    }
    ::unlink(change.to.c_str());
  }
}

void UndoLog::Undo() {
  for (auto change = changes_.rbegin(); change != changes_.rend(); ++change) {
    if (change->kind == Change::Kind::kWrote) {
      ::unlink(change->to.c_str());
    } else {
      ::rename(change->to.c_str(), change->from.c_str());
    }
  }
  changes_.clear();
}

}  // namespace appimage
