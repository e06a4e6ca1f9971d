#include "internal/adapter/appimage/extract.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "internal/adapter/appimage/desktop_entry.h"
#include "internal/adapter/appimage/elf.h"
#include "internal/adapter/appimage/embedded.h"
#include "internal/adapter/appimage/image_listing.h"
#include "internal/adapter/appimage/tree.h"
#include "internal/adapter/appimage/unpack_plan.h"
#include "internal/platform/atomic_file.h"
#include "internal/platform/process.h"
#include "pkg/base/quote.h"
#include "pkg/base/text.h"

namespace appimage {

namespace {

constexpr std::size_t kListingDepth = 32;          // deeper entries are never read
constexpr std::size_t kMaxListedEntries = 300000;  // far above real AppImages
constexpr std::size_t kMaxLineBytes = 64 * 1024;   // a listed path of kListingDepth names fits
constexpr std::size_t kMaxPathBytes = 256 * 1024;  // well within the command line's limit

// The file system image inside an AppImage, as `unsquashfs` reads it.
struct Image {
  std::string unsquashfs;
  std::string path;  // absolute or starting with "./", so never read as an option
  std::uint64_t offset;

  platform::Command Tool(std::vector<std::string> options) const {
    options.insert(options.end(), {"-offset", std::to_string(offset)});
    options.push_back(path);
    return platform::Command{.program = unsquashfs, .args = std::move(options)};
  }
};

// A path as `unsquashfs` matches it: each character that could be read as a
// wildcard stands for itself.
std::string Literal(std::string_view path) {
  std::string out;
  for (char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80 && std::ispunct(byte) && c != '/' && c != '.' && c != '-' && c != '_') out += '\\';
    out += c;
  }
  return out;
}

// Every entry of the image, with its type and size.
base::Result<ImageListing> List(std::stop_token stop, const Image& image) {
  ImageListing listing;
  std::optional<std::string> refused;
  std::stop_source cut;
  const std::stop_callback forward(stop, [&] { cut.request_stop(); });
  // Warnings on standard error stay out of the listing.
  const platform::StreamOptions options{.merge_stderr = false, .max_line_bytes = kMaxLineBytes};
  auto ran = platform::RunStreaming(
      image.Tool({"-lln", "-max-depth", std::to_string(kListingDepth)}), options,
      [&](std::string_view line) {
        if (refused) return;
        if (!listing.AddLine(line)) {
          refused = "file listing: unexpected line " + base::Quote(line.substr(0, 200));
        } else if (listing.entries().size() > kMaxListedEntries) {
          refused = "file listing: more than " + std::to_string(kMaxListedEntries) + " entries";
        }
        if (refused) cut.request_stop();
      },
      cut.get_token());
  if (refused) return base::Fail(*refused);
  if (!ran) return base::Fail(base::Wrap("file listing", ran.error()));
  return listing;
}

// Unpacks `paths` of the image into `dest`. Of the tool's output only the
// last line is kept, for the error.
base::Result<void> Extract(std::stop_token stop, const Image& image, const std::string& dest,
                           const std::vector<std::string>& paths) {
  // Without paths the tool would unpack everything.
  if (paths.empty()) return base::Ok();
  platform::Command command = image.Tool({"-no-progress", "-quiet", "-no-xattrs", "-force", "-dest", dest});
  for (const std::string& path : paths) command.args.push_back(Literal(path));
  std::string last_line;
  const platform::StreamOptions options{.merge_stderr = true, .max_line_bytes = 4096};
  auto ran = platform::RunStreaming(
      command, options,
      [&](std::string_view line) {
        if (!base::TrimSpace(line).empty()) last_line = base::TrimSpace(line);
      },
      stop);
  if (ran) return base::Ok();
  if (!platform::EndedUnsuccessfully(ran.error()) || last_line.empty()) return base::Fail(ran.error());
  return base::Fail(base::Error::WithCause(ran.error().Text() + ": " + last_line, ran.error()));
}

// The icon name of the tree's desktop entry; empty when there is none.
std::string DesktopIconName(const Tree& tree) {
  const std::string entry = findDesktopFile(tree);
  if (entry.empty()) return {};
  auto content = tree.ReadFile(entry, kMaxDesktopEntryBytes);
  return content ? desktopIconName(*content) : std::string();
}

base::Result<void> UnpackReadFiles(std::stop_token stop, const std::string& unsquashfs,
                                   const std::string& appimage, const std::string& dest) {
  auto elf = ReadElfPart(appimage);
  if (!elf) return base::Fail(elf.error());
  if (!HasSquashfsAt(appimage, elf->end)) return base::Fail(appimage + ": no file system image after the ELF part");
  const Image image{unsquashfs, appimage.starts_with("/") ? appimage : "./" + appimage, elf->end};
  auto listing = List(stop, image);
  if (!listing) return base::Fail(listing.error());
  if (::mkdir(dest.c_str(), 0700) != 0) return base::Fail("mkdir " + dest + ": " + platform::SystemErrorText(errno));

  // The metadata first: it names the icons.
  UnpackPlan plan(*listing, UnpackBudget{.bytes = kMaxUnpackedBytes, .file_bytes = kMaxUnpackedFileBytes,
                                         .entries = kMaxUnpackedEntries, .path_bytes = kMaxPathBytes});
  plan.AddMetadata();
  if (auto done = Extract(stop, image, dest, plan.TakeNew()); !done) return base::Fail(done.error());
  const Tree tree(dest);
  const std::optional<appstream::Component> component = readEmbeddedComponent(tree);
  plan.AddIcons(DesktopIconName(tree), component ? embeddedIconNames(*component) : std::vector<std::string>());
  return Extract(stop, image, dest, plan.TakeNew());
}

}  // namespace

base::Result<ExtractDir> ExtractDir::Create(const std::string& temp_dir) {
  const std::string pattern = temp_dir + "/" + std::string(kExtractDirPrefix) + "XXXXXX";
  while (true) {
    std::string path = pattern;
    if (::mkdtemp(path.data()) == nullptr) {
      return base::Fail("mkdir " + path + ": " + platform::SystemErrorText(errno));
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return base::Fail("mkdir " + path + ": " + platform::SystemErrorText(errno));
    // A sweep that took the unlocked directory for a leftover holds the lock
    // while it removes it; once it lets go, the directory is gone: try anew.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink > 0) return ExtractDir(std::move(path), fd);
    ::close(fd);
  }
}

ExtractDir::~ExtractDir() {
  if (!path_.empty()) RemoveTree(path_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

int SweepExtractDirs(const std::string& temp_dir) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(temp_dir.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (std::string_view(entry->d_name).starts_with(kExtractDirPrefix)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  int removed = 0;
  for (const std::string& name : names) {
    const std::string path = temp_dir + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // Held while the removal runs, so that a creator waiting for it sees the directory gone.
    if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      RemoveTree(path);
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

void RemoveTree(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  ::chmod(path.c_str(), 0700);
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
  }
  for (const std::string& name : names) RemoveTree(path + "/" + name);
  ::rmdir(path.c_str());
}

base::Result<void> Unpack(std::stop_token stop, const std::string& unsquashfs, const std::string& appimage,
                          const std::string& dest) {
  // Nothing here allocates by what the file claims; an allocation that still
  // fails is an error of this step, and the caller's guards clean up.
  try {
    return UnpackReadFiles(stop, unsquashfs, appimage, dest);
  } catch (const std::exception& e) {
    return base::Fail(appimage + ": " + e.what());
  }
}

}  // namespace appimage
