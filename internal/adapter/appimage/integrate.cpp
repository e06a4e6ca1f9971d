// Integration of an AppImage into the desktop: the last step of every
// install, update, reinstall and rollback.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <absl/time/clock.h>

#include "internal/adapter/appimage/adapter.h"
#include "internal/adapter/appimage/crash_point.h"
#include "internal/adapter/appimage/desktop_entry.h"
#include "internal/adapter/appimage/embedded.h"
#include "internal/adapter/appimage/extract.h"
#include "internal/adapter/appimage/icons.h"
#include "internal/adapter/appimage/names.h"
#include "internal/adapter/appimage/providers/config.h"
#include "internal/adapter/appimage/undo_log.h"
#include "internal/platform/atomic_file.h"
#include "internal/platform/user_dirs.h"
#include "pkg/base/quote.h"
#include "pkg/base/text.h"
#include "pkg/storeapi/json.h"

namespace appimage {

namespace {

base::Error ErrnoError(int number) { return base::Error(platform::SystemErrorText(number)); }

// The size directory of an icon file in the tree's hicolor theme, else the
// one its kind goes to.
std::string SizeDirectoryOf(const Tree& tree, const std::string& path, const std::string& ext) {
  // The trailing slash keeps a sibling such as "hicolor-dark" from matching and makes the
  // remainder start with the size: "48x48/apps/foo.png" gives "48x48".
  const std::string hicolor = tree.root() + "/usr/share/icons/hicolor/";
  if (path.starts_with(hicolor)) {
    const std::string rest = path.substr(hicolor.size());
    // A file lying directly in the hicolor directory has no size component, so it falls through to
    // the choice by extension.
    if (const std::size_t slash = rest.find('/'); slash != std::string::npos) return rest.substr(0, slash);
  }
  const std::string lower = base::ToLower(ext);
  // The extension includes its dot and is compared without regard to case; an empty one ends up in
  // "256x256" like any raster type.
  return lower == ".svg" || lower == ".svgz" ? "scalable" : "256x256";
}

}  // namespace

// Gives an empty string when JoinElement fails, so callers need a valid name first; integrate
// checks it before asking.
std::string Adapter::finalPathFor(const std::string& name) const {
  return JoinElement(paths_.appsDir, name + ".AppImage").value_or("");
}

// Works in three stages: unpack and read the staged AppImage, change files on disk through the
// undo log, then commit the database row. The row is filled along the way with the paths that were
// really written, so later removal knows what to delete. Desktop entry and AppImage failures end
// the call; icon and symlink failures only leave their fields empty.
base::Result<void> Adapter::integrate(std::stop_token stop, const std::string& op_id, const std::string& name,
                                      const std::string& staged_path, const std::string& source_url,
                                      const std::string& zsync_url, const std::string& version,
                                      const Replaced* replaced, UndoLog* log) {
  if (!IsValidAppName(name)) return base::Fail("invalid app name " + base::Quote(name));
  std::optional<UndoLog> own_log;
  // With a caller's log the changes here join the caller's own and own_log stays empty; otherwise
  // a log local to this call is used.
  UndoLog& undo = log != nullptr ? *log : own_log.emplace(db_, name);
  const std::string final_path = finalPathFor(name);
  if (auto launchable = checkLaunchable(); !launchable) return base::Fail(launchable.error());
  if (::chmod(staged_path.c_str(), 0755) != 0) return base::Fail(base::Wrap("chmod", ErrnoError(errno)));
  // The directory must outlive the icon steps, because the tree still reads files from it long
  // after unpacking.
  auto extract_dir = ExtractDir::Create(tempDir());
  if (!extract_dir) return base::Fail(base::Wrap("mktemp", extract_dir.error()));

  progressAt(op_id, 0.88, "extracting " + name);
  const std::string root = extract_dir->path() + "/squashfs-root";
  // This is the only step that is handed the stop token, so a stop request has no effect on this
  // method once unpacking is done.
  if (auto unpacked = Unpack(stop, options_.unsquashfs, staged_path, root); !unpacked) {
    return base::Fail(base::Wrap("appimage-extract", unpacked.error()));
  }
  CrashPoint("extract.unpacked");
  const Tree tree(root);

  // Everything read from the new version is read before anything installed changes.
  integratedRow row{.name = name, .displayName = name, .appimagePath = final_path, .sourceURL = source_url,
                    .zsyncURL = zsync_url, .version = version};
  // Stays unset when the AppImage has no desktop file, which later selects the command symlink
  // instead of a menu entry.
  std::optional<std::string> desktop_entry;
  std::string icon_name;
  if (const std::string desktop_source = findDesktopFile(tree); !desktop_source.empty()) {
    auto entry = tree.ReadFile(desktop_source, kMaxDesktopEntryBytes);
    if (!entry) return base::Fail(base::Wrap("read desktop", entry.error()));
    icon_name = desktopIconName(*entry);
    if (const std::string display_name = desktopDisplayName(*entry); !display_name.empty()) {
      row.displayName = display_name;
    }
    // A version stated in the desktop entry wins over the one the caller passed; an empty one
    // leaves the caller's in place.
    if (const std::string entry_version = desktopVersion(*entry); !entry_version.empty()) row.version = entry_version;
    desktop_entry = rewriteExec(*entry, final_path, name);
  }
  const std::string update_info = readEmbeddedUpdateInfo(staged_path);
  if (const providers::ProviderPtr provider = update_info.empty() ? nullptr : registry_.ForEmbedded(update_info)) {
    const providers::Config config{.Provider = std::string(provider->Name()), .Embedded = update_info};
    // Provider and config are set together or not at all, so a failed encoding leaves both empty
    // and the fallback below can apply.
    if (auto encoded = providers::MarshalConfig(config)) {
      row.updateProvider = config.Provider;
      row.updateConfig = *encoded;
    }
  }
  const std::optional<extractedAppStream> embedded = extractEmbeddedAppStream(tree);

  // The old source is carried over only on request and only when the new version yielded none; an
  // embedded source takes precedence.
  if (replaced && replaced->keep_update_source && row.updateProvider.empty()) {
    row.updateProvider = replaced->row.updateProvider;
    row.updateConfig = replaced->row.updateConfig;
  }

  // From here each change is undone when a later step fails.
  if (replaced) setAsideIntegration(undo, replaced->row);
  if (desktop_entry) {
    auto written = writeDesktopEntry(undo, name, *desktop_entry);
    if (!written) return base::Fail(base::Wrap("write desktop", written.error()));
    row.desktopFile = *written;
  }

  progressAt(op_id, 0.95, "installing icons for " + name);
  // Icons that could not be written are missing from the result, and the install goes on without
  // them.
  const std::vector<installedIcon> icons = writeIcons(undo, tree, icon_name);
  for (const installedIcon& icon : icons) row.iconPaths.push_back(icon.path);
  if (embedded) {
    row.asSummary = embedded->Summary;
    row.asDescription = embedded->Description;
    if (embedded->AppStream) row.asJSON = storeapi::Marshal(*embedded->AppStream);
    if (!embedded->IconAbsPath.empty()) {
      const std::string kept = keepEmbeddedIcon(undo, tree, embedded->IconAbsPath, icons);
      if (!kept.empty()) {
        row.asIcon = "file://" + kept;
        // The kept icon may be one that writeIcons already installed; listing it again would make
        // removeApp queue the same path twice.
        if (std::find(row.iconPaths.begin(), row.iconPaths.end(), kept) == row.iconPaths.end()) {
          row.iconPaths.push_back(kept);
        }
      }
    }
  }

  auto archived = placeFile(undo, staged_path, final_path, replaced);
  if (!archived) return base::Fail(archived.error());
  // Only an app without a desktop entry gets a command link. Failure is ignored and binSymlink
  // stays empty, so the row never names a link that was not made.
  if (!desktop_entry) {
    if (auto link = createBinSymlink(undo, name, final_path)) row.binSymlink = *link;
  }
  // The row is inserted inside the commit, after the files are in place. The callback returns the
  // files to remove, none when nothing is replaced.
  auto committed = undo.Commit([&](storage::Transaction& tx) -> base::Result<std::vector<Removal>> {
    if (auto inserted = insertIntegratedRow(tx, row, absl::Now()); !inserted) return base::Fail(inserted.error());
    if (!replaced) return std::vector<Removal>();
    return replaceRows(tx, name, *replaced, *archived);
  });
  if (!committed) return base::Fail(committed.error());
  progressAt(op_id, 1.0, "installed " + name);
  return base::Ok();
}

// With an apps directory "/data/a=b", env would read "/data/a=b/Foo.AppImage" as a variable named
// "/data/a" and have no program to start. Checking this first fails the install before any file
// changes.
base::Result<void> Adapter::checkLaunchable() const {
  // The launch line runs "env DESKTOPINTEGRATION=1 <path>", and env takes
  // every argument holding "=" for one more variable (app names hold none).
  if (paths_.appsDir.find('=') == std::string::npos) return base::Ok();
  return base::Fail("apps directory " + base::Quote(paths_.appsDir) +
                    " holds \"=\", which a desktop entry cannot launch from");
}

base::Result<std::string> Adapter::writeDesktopEntry(UndoLog& undo, const std::string& name,
                                                     const std::string& content) const {
  auto path = JoinElement(paths_.desktopDir, name + ".desktop");
  if (!path) return base::Fail(path.error());
  if (auto made = platform::MakeDirectories(paths_.desktopDir, 0755); !made) return base::Fail(made.error());
  // The path is cleared and then announced to the log before the write, so the log knows of the
  // new file even if the write fails halfway.
  if (auto room = undo.SetAside(*path, UndoLog::Aside::kUnlessUnused); !room) return base::Fail(room.error());
  if (auto noted = undo.WillWrite(*path); !noted) return base::Fail(noted.error());
  if (auto written = platform::WriteFileAtomic(*path, content, 0644); !written) return base::Fail(written.error());
  return *path;
}

// Returns the installed path, or an empty string on any failure, which callers treat as "no icon".
// The path given to the log comes from the same plan, directory and name as the copy, and the two
// must agree for undo to work.
std::string Adapter::writeIcon(UndoLog& undo, const Tree& tree, const copyPlan& plan, const std::string& name) const {
  const std::string dest = iconPath(paths_.iconDir, plan, name);
  if (dest.empty() || !undo.SetAside(dest, UndoLog::Aside::kUnlessUnused) || !undo.WillWrite(dest)) return {};
  return copyIcon(tree, plan, paths_.iconDir, name);
}

std::vector<installedIcon> Adapter::writeIcons(UndoLog& undo, const Tree& tree, const std::string& icon_name) const {
  std::vector<installedIcon> written;
  for (const copyPlan& plan : planIcons(tree, icon_name)) {
    if (std::string dest = writeIcon(undo, tree, plan, icon_name); !dest.empty()) {
      // The source is kept beside the destination so that keepEmbeddedIcon can tell whether its
      // icon was already installed.
      written.push_back(installedIcon{plan.src, std::move(dest)});
    }
  }
  return written;
}

std::string Adapter::keepEmbeddedIcon(UndoLog& undo, const Tree& tree, const std::string& icon_path,
                                      const std::vector<installedIcon>& installed) const {
  const auto resolved = tree.Resolve(icon_path);
  // An unresolved path has to stop here, or it could compare equal to another failed lookup in the
  // loop below.
  if (!resolved) return {};
  for (const installedIcon& icon : installed) {
    // Resolved paths are compared, not spellings, so two names for one file share a single
    // installed copy.
    if (tree.Resolve(icon.src) == resolved) return icon.path;
  }
  const std::string file = BaseName(icon_path);
  const std::size_t dot = file.rfind('.');
  // A leading dot does not start an extension: ".DirIcon" keeps its whole name as stem with no
  // extension, while "org.app.Foo.png" splits into "org.app.Foo" and ".png".
  const bool has_ext = dot != std::string::npos && dot > 0;
  const std::string stem = has_ext ? file.substr(0, dot) : file;
  const std::string ext = has_ext ? file.substr(dot) : std::string();
  return writeIcon(undo, tree, copyPlan{icon_path, SizeDirectoryOf(tree, icon_path, ext), ext}, stem);
}

void Adapter::setAsideIntegration(UndoLog& undo, const installedRow& row) const {
  // Failures leave a file where it is; a new file for that path then fails to be written.
  if (!row.desktopFile.empty()) (void)undo.SetAside(row.desktopFile, UndoLog::Aside::kDrop);
  for (const std::string& icon : row.iconPaths) {
    if (!icon.empty()) (void)undo.SetAside(icon, UndoLog::Aside::kDrop);
  }
  // The link is touched only while it still points at the replaced AppImage, since the user may
  // have redirected it since.
  if (!row.binSymlink.empty() && linksTo(row.binSymlink, row.appimagePath)) {
    (void)undo.SetAside(row.binSymlink, UndoLog::Aside::kDrop);
  }
}

base::Result<std::string> Adapter::createBinSymlink(UndoLog& undo, const std::string& name,
                                                    const std::string& final_path) const {
  if (paths_.binDir.empty()) return base::Fail("no binDir for scope");
  if (auto made = platform::MakeDirectories(paths_.binDir, 0755); !made) return base::Fail(made.error());
  auto link = JoinElement(paths_.binDir, base::ToLower(name));
  if (!link) return base::Fail(link.error());
  // Only a link that an earlier install made (one into the apps directory)
  // is replaced; a command or link from elsewhere is left alone.
  struct stat st {};
  // lstat looks at the link itself, so a dangling link is noticed too. When it fails, the code
  // carries on and symlink reports any real obstacle.
  if (::lstat(link->c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode) || !isOwnLink(*link)) {
      return base::Fail("symlink " + *link + ": " + "a file not made by the store is in the way");
    }
    if (auto room = undo.SetAside(*link, UndoLog::Aside::kUnlessUnused); !room) {
      return base::Fail(base::Wrap("symlink " + *link, room.error()));
    }
  }
  if (auto noted = undo.WillWrite(*link); !noted) return base::Fail(base::Wrap("symlink " + *link, noted.error()));
  int rc;
  do {
    // symlink never overwrites, so something that appears at this path after the check makes the
    // call fail instead of being lost.
    rc = ::symlink(final_path.c_str(), link->c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail(base::Wrap("symlink " + *link, ErrnoError(errno)));
  return *link;
}

// Judges by the target text alone, so a link whose AppImage is gone still counts. With apps
// directory "/home/u/Apps", "/home/u/Apps/Foo.AppImage" matches but
// "/home/u/Apps/sub/Foo.AppImage" does not, because of the extra slash.
bool Adapter::isOwnLink(const std::string& link) const {
  const std::optional<std::string> target = ReadLink(link);
  if (!target) return false;
  const std::string dir = platform::CleanJoin({paths_.appsDir}) + "/";
  return target->starts_with(dir) && target->ends_with(".AppImage") &&
         target->find('/', dir.size()) == std::string::npos;
}

// An unreadable or missing link yields no value, which never equals the target.
bool Adapter::linksTo(const std::string& link, const std::string& target) const { return ReadLink(link) == target; }

base::Result<void> Adapter::removeApp(const installedRow& row) {
  UndoLog undo(db_, row.name);
  return undo.Commit([&](storage::Transaction& tx) -> base::Result<std::vector<Removal>> {
    // The row must be deleted first: namedByRow below looks through the same transaction and would
    // otherwise find this app's own row and keep all its files.
    if (auto deleted = deleteInstalledRow(tx, row.name); !deleted) return base::Fail(deleted.error());
    std::vector<Removal> removals{{row.appimagePath}, {row.desktopFile}};
    for (const std::string& icon : row.iconPaths) removals.push_back({icon});
    // The link goes only while it still points at this app's AppImage.
    if (!row.binSymlink.empty()) removals.push_back({row.binSymlink, row.appimagePath});
    // Drops fields the row left empty and paths that another row still names, such as an icon
    // shared by two apps.
    std::erase_if(removals,
                  [&](const Removal& removal) { return removal.path.empty() || namedByRow(tx, removal.path); });
    return removals;
  });
}

}  // namespace appimage
