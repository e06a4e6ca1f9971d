/*
 * Reads an unpacked directory tree without letting symbolic links lead out of it. The root is
 * resolved once, on construction; each later path is resolved in full by Resolve and accepted only
 * if it still lies under that root. KindOf, List and Read all rest on this check, and both public
 * read methods share Read. If the root cannot be resolved, root_ stays empty and every lookup is
 * refused.
 */
#include "internal/adapter/appimage/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "internal/platform/atomic_file.h"

namespace appimage {

namespace {

// Gives nothing when a component is missing or a link dangles, since realpath needs the whole path
// to exist.
std::optional<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

Tree::Tree(const std::string& root) : root_(RealPath(root).value_or("")) {}

std::optional<std::string> Tree::Resolve(const std::string& path) const {
  if (root_.empty()) return std::nullopt;
  auto resolved = RealPath(path);
  if (!resolved) return std::nullopt;
  // The slash check keeps siblings out: with root "/tmp/x", "/tmp/x/a" passes, but "/tmp/xy/a" has
  // 'y' at index 6 and fails.
  if (*resolved == root_ || (resolved->starts_with(root_) && (*resolved)[root_.size()] == '/')) return resolved;
  return std::nullopt;
}

Tree::Kind Tree::KindOf(const std::string& path) const {
  struct stat own {};
  if (::lstat(path.c_str(), &own) != 0) return Kind::kOther;
  // Not a link itself, but a parent in the path may be one that leads outside, so it is resolved
  // too.
  if (S_ISDIR(own.st_mode)) return Resolve(path) ? Kind::kDirectory : Kind::kOther;
  if (!S_ISREG(own.st_mode) && !S_ISLNK(own.st_mode)) return Kind::kOther;
  auto resolved = Resolve(path);
  struct stat target {};
  // A link counts as a file only if its target is a regular file inside the tree; a link to a
  // directory is kOther.
  if (!resolved || ::lstat(resolved->c_str(), &target) != 0 || !S_ISREG(target.st_mode)) return Kind::kOther;
  return Kind::kFile;
}

std::vector<Tree::Entry> Tree::List(const std::string& dir) const {
  std::vector<Entry> entries;
  // A directory reached through links is listed while they stay inside.
  const std::optional<std::string> resolved = Resolve(dir);
  struct stat own {};
  if (!resolved || ::stat(resolved->c_str(), &own) != 0 || !S_ISDIR(own.st_mode)) return entries;
  std::unique_ptr<DIR, DirCloser> handle(::opendir(resolved->c_str()));
  if (!handle) return entries;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(handle.get())) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  // readdir gives no fixed order; sorting makes the listing repeatable.
  std::sort(names.begin(), names.end());
  // Entries keep the caller's spelling of `dir`, not the resolved one.
  const std::string prefix = dir.ends_with('/') ? dir : dir + "/";
  for (std::string& name : names) {
    std::string path = prefix + name;
    const Kind kind = KindOf(path);
    entries.push_back(Entry{std::move(name), std::move(path), kind});
  }
  return entries;
}

bool Tree::IsFile(const std::string& path) const { return KindOf(path) == Kind::kFile; }

base::Result<std::string> Tree::ReadFile(const std::string& path, std::size_t max_bytes) const {
  return Read(path, max_bytes, true);
}

base::Result<std::string> Tree::ReadHead(const std::string& path, std::size_t bytes) const {
  return Read(path, bytes, false);
}

base::Result<std::string> Tree::Read(const std::string& path, std::size_t max_bytes, bool whole) const {
  auto resolved = Resolve(path);
  if (!resolved) return base::Fail(path + ": outside the unpacked tree");
  // Every link is resolved by now; one swapped in meanwhile is not followed.
  const int fd = ::open(resolved->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return base::Fail(path + ": " + platform::SystemErrorText(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(path + ": " + platform::SystemErrorText(errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(path + ": not a regular file");
  const auto too_large = [&] { return base::Fail(path + ": larger than " + std::to_string(max_bytes) + " bytes"); };
  // Refuses early by size; the check in the loop catches a file that grows while it is read.
  if (whole && static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string content;
  char buffer[65536];
  while (content.size() < max_bytes || whole) {
    // A head read never asks for more than is left: for 100000 bytes it wants 65536, then at most
    // 34464. A whole read goes on to the end of the file, so exactly max_bytes passes and one more
    // byte fails.
    const std::size_t want = whole ? sizeof buffer : std::min(sizeof buffer, max_bytes - content.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(path + ": " + platform::SystemErrorText(errno));
    if (n == 0) break;
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace appimage
