// The install pipeline: a download address, a local file or a catalogue
// entry becomes a staged, verified file, and only then takes the place of
// whatever is installed under its name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/adapter/appimage/adapter.h"
#include "internal/adapter/appimage/download.h"
#include "internal/adapter/appimage/names.h"
#include "internal/core/port/errors.h"
#include "internal/platform/atomic_file.h"
#include "internal/platform/url_redaction.h"
#include "pkg/base/quote.h"
#include "pkg/base/text.h"

namespace appimage {

namespace {

// Marks a recorded source as a local file. stageLocal puts it before the absolute path, and
// Reinstall strips it again to find the file.
constexpr std::string_view kFileScheme = "file://";

std::string Lower(std::string_view text) { return base::ToLower(text); }

}  // namespace

// Tries the reference as an address, then as a local path, then as a catalogue id or name. Only a
// catalogue entry sets the source's name; for the other two Install and the staging step derive
// it.
base::Result<Adapter::Source> Adapter::resolveReference(std::stop_token stop, const std::string& op_id,
                                                        const std::string& reference) {
  if (isURL(reference)) return Source{.url = reference};
  if (isLocalPath(reference)) return Source{.local_path = reference};

  auto row = db_.QueryRow(
      "SELECT id, download_url, zsync_url, github_repo, homepage FROM appimage_catalog "
      "WHERE lower(id) = lower(?) OR lower(name) = lower(?) LIMIT 1",
      {reference, reference});
  if (!row) return base::Fail(base::Wrap("catalog lookup", row.error()));
  // The lookup has two layers: the outer one fails on a database error, the inner one is empty
  // when no row matched.
  if (!*row) {
    return base::Fail(base::WithDetail(port::ErrPackageNotFound,
                                       "catalog has no entry for " + base::Quote(reference) + " (refresh or pass URL)"));
  }
  const std::string id = (*row)->Text(0);
  Source source{.name = id, .url = (*row)->Text(1), .zsync_url = (*row)->Text(2)};
  const std::string repo = (*row)->Text(3);
  const std::string homepage = (*row)->Text(4);
  // GitHub is asked only when the entry has no address of its own. The address found is written
  // back to the catalogue, so later lookups take the stored one and skip this step.
  if (source.url.empty() && !repo.empty()) {
    progress(op_id, "resolving " + repo + " latest release");
    auto github = registry_.ByName("github");
    if (!github) return base::Fail(github.error());
    auto release = (*github)->Resolve(stop, providers::Config{.Repo = repo});
    if (!release) return base::Fail(base::Wrap("github resolve " + repo, release.error()));
    source.url = release->DownloadURL;
    if (source.zsync_url.empty()) source.zsync_url = release->ZsyncURL;
    source.version = release->Version;
    source.sha256 = release->SHA256;
    source.size = release->Size;
    (void)db_.Exec("UPDATE appimage_catalog SET download_url = ?, zsync_url = ? WHERE id = ?",
                   {source.url, source.zsync_url, id});
  }
  // Reached with an entry that has neither address nor repository, and also when the release gave
  // an empty address.
  if (source.url.empty()) {
    return base::Fail("catalog entry " + base::Quote(reference) + " has no direct AppImage URL" +
                      (homepage.empty() ? std::string() : " (homepage: " + homepage + ")") +
                      " - try another backend or pass URL explicitly");
  }
  return source;
}

base::Result<Adapter::Staged> Adapter::stage(std::stop_token stop, const std::string& op_id, const Source& source,
                                             UndoLog& undo) {
  if (!source.local_path.empty()) return stageLocal(source.local_path, undo);
  return stageDownload(stop, op_id, source, undo);
}

base::Result<Adapter::Staged> Adapter::stageDownload(std::stop_token stop, const std::string& op_id,
                                                     const Source& source, UndoLog& undo) {
  // Progress and error texts use this redacted form, while the download and the recorded source
  // use the full address.
  const std::string shown = platform::RedactURL(source.url);
  progress(op_id, "downloading " + shown);
  std::string name = source.name.empty() ? deriveNameFromURL(source.url) : source.name;
  if (name.empty()) return base::Fail("could not derive AppImage name from " + shown);
  if (!IsValidAppName(name)) {
    return base::Fail("invalid AppImage name " + base::Quote(name) + " from " + shown);
  }
  // Checked before anything is fetched, so a directory no app can be started from costs no
  // download.
  if (auto launchable = checkLaunchable(); !launchable) return base::Fail(launchable.error());
  // The staging file lies beside the final one, so moving it into place later stays within one
  // directory.
  const std::string staging = finalPathFor(name) + ".tmp";
  platform::HttpClientOptions client_options = DownloadClientOptions(options_.download_stall_limit);
  client_options.ca_file = options_.ca_file;
  const platform::HttpClient client(client_options);
  const std::int64_t limit = DownloadLimit(source.size, options_.max_download_bytes);
  // Noted before the first byte is written. In the other order a crash in between would leave a
  // file the undo log knows nothing of.
  if (auto noted = undo.WillWrite(staging); !noted) return base::Fail(noted.error());
  // The download takes the first 85 % of the operation's progress: half the file reports 0.425.
  // The rest is left for the integration.
  auto fetched = downloadTo(stop, client, source.url, staging, limit, [&](double fraction) {
    progressAt(op_id, 0.85 * fraction, "downloading " + name);
  });
  if (!fetched) return base::Fail(fetched.error());
  // An empty digest means none was announced and skips the comparison. The expected one is
  // lowercased first, as it may come in either case.
  if (!source.sha256.empty() && Lower(source.sha256) != fetched->sha256) {
    ::unlink(staging.c_str());
    return base::Fail("sha256 mismatch for " + shown + ": expected " + Lower(source.sha256) + ", got " +
                      fetched->sha256);
  }
  return Staged{.name = name, .path = staging, .source_url = source.url, .zsync_url = source.zsync_url,
                .version = source.version};
}

base::Result<Adapter::Staged> Adapter::stageLocal(const std::string& path, UndoLog& undo) {
  std::error_code ec;
  // The path is made absolute because it is recorded as the source: a later Reinstall may run from
  // another working directory. Normalising works on the text alone, so "./x" loses its dot without
  // a look at the disk.
  const std::string absolute = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) return base::Fail(base::Wrap("abs path", base::Error(ec.message())));
  // Opened without blocking, so that a FIFO cannot hold the operation; only
  // a regular file is copied (no device, FIFO or directory).
  const int fd = ::open(absolute.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail("open " + absolute + ": " + platform::SystemErrorText(errno));
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor rather than the path, so the file that is checked is the one that is
  // copied, even if the path is replaced in the meantime.
  if (::fstat(fd, &st) != 0) return base::Fail("open " + absolute + ": " + platform::SystemErrorText(errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("open " + absolute + ": not a regular file");
  const std::string name = nameFromFileName(BaseName(absolute));
  if (!IsValidAppName(name)) return base::Fail("invalid AppImage name " + base::Quote(name) + " from " + absolute);
  if (auto launchable = checkLaunchable(); !launchable) return base::Fail(launchable.error());
  const std::string final_path = finalPathFor(name);
  // The copy goes to the staging name even when the source is the app's own installed file. That
  // file can then be read to its end before anything takes its place.
  if (auto noted = undo.WillWrite(final_path + ".tmp"); !noted) return base::Fail(noted.error());
  auto copied = copyTo(fd, absolute, final_path + ".tmp");
  if (!copied) return base::Fail(copied.error());
  return Staged{.name = name, .path = final_path + ".tmp", .source_url = std::string(kFileScheme) + absolute,
                .copied_from = absolute};
}

// Hands the staged file to integrate. `replaced` is null when no earlier version is to be treated
// as replaced, and `undo` goes along so that the integration's changes fall under the same log as
// the staging file.
base::Result<void> Adapter::place(std::stop_token stop, const std::string& op_id, const Staged& staged,
                                  const Replaced* replaced, UndoLog& undo) {
  if (!staged.copied_from.empty()) {
    progress(op_id, "copied " + staged.copied_from + " → " + finalPathFor(staged.name));
  }
  return integrate(stop, op_id, staged.name, staged.path, staged.source_url, staged.zsync_url, staged.version,
                   replaced, &undo);
}

base::Result<void> Adapter::Install(std::stop_token stop, const std::string& op_id, const std::string& reference) {
  if (auto made = paths_.ensure(); !made) return base::Fail(made.error());
  auto source = resolveReference(stop, op_id, reference);
  if (!source) return base::Fail(source.error());

  // The name the install will take: marked busy, and checked against what is installed.
  std::string name = source->name;
  // The name has to be known before staging, since the claim and the conflict check below must
  // come before any download.
  if (name.empty() && !source->url.empty()) name = deriveNameFromURL(source->url);
  if (name.empty() && !source->local_path.empty()) name = deriveCandidateName(source->local_path);
  std::optional<BusyNames::Claim> claim;
  std::optional<installedRow> installed;
  if (!name.empty()) {
    auto taken = busy_.Take(name);
    if (!taken) return base::Fail(taken.error());
    // Kept in the function's scope, so the name stays busy until Install returns, on failure as on
    // success.
    claim.emplace(std::move(*taken));
    if (auto row = lookupInstalledFull(db_, name)) installed = std::move(*row);
  }
  const bool replace = installed && settings_.Conflict == storeapi::kConflictReplace;
  // "replace" and "keep-both" go on; any other setting refuses an installed name here, before
  // anything is fetched.
  if (installed && !replace && settings_.Conflict != storeapi::kConflictKeepBoth) {
    return base::Fail(base::WithDetail(port::ErrPackageAlreadyInstalled,
                                       name + " (version " + installed->version +
                                           ") - re-run with --replace or --keep-both, or run `store reinstall " +
                                           name + "`"));
  }

  // Every change from the staging file on is undone unless the install
  // commits, also by the next start after a crash.
  UndoLog undo(db_, name);
  // `undo` is declared after `claim` and so is destroyed before it: what a failed install changed
  // is taken back while the name is still busy.
  auto staged = stage(stop, op_id, *source, undo);
  if (!staged) return base::Fail(staged.error());
  std::optional<Replaced> replaced;
  // The staging step settles the final name itself. The installed version is archived only if that
  // is the name looked up above.
  if (replace && installed->name == staged->name) replaced = Replaced{.row = *installed, .archive = true};
  return place(stop, op_id, *staged, replaced ? &*replaced : nullptr, undo);
}

base::Result<void> Adapter::Reinstall(std::stop_token stop, const std::string& op_id, const std::string& name) {
  auto claim = busy_.Take(name);
  if (!claim) return base::Fail(claim.error());
  auto row = lookupInstalledFull(db_, name);
  if (!row) return base::Fail(row.error());
  // The new copy is fetched and integrated before the installed one goes, so
  // a failure at any step leaves the app as it was.
  UndoLog undo(db_, name);
  // The recorded source decides how the copy is fetched. For a download the installed name is
  // passed on, so the app keeps it whatever the address would give.
  auto staged = row->sourceURL.starts_with(kFileScheme)
                    ? stageLocal(row->sourceURL.substr(kFileScheme.size()), undo)
                    : stageDownload(stop, op_id, Source{.name = name, .url = row->sourceURL,
                                                        .zsync_url = row->zsyncURL},
                                    undo);
  if (!staged) return base::Fail(staged.error());
  progress(op_id, "removing files for " + name);
  // Unlike a replacing Install this asks for no archive, as the same source is installed again.
  const Replaced replaced{.row = *row, .keep_update_source = true};
  return place(stop, op_id, *staged, &replaced, undo);
}

}  // namespace appimage
