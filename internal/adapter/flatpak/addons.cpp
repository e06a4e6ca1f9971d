/*
 * Works out which catalogued add-ons fit an app. A metadata text is parsed into extension points,
 * the app's branch is filled in afterwards, and the matcher then turns an add-on id into the
 * branches allowed for it, from which one catalogued branch is picked. ListAddons gets the
 * metadata through the tool and builds full summaries; compatibleAddonCount reads it from disk and
 * only counts. Metadata that cannot be read is not reported as an error by either: the list comes
 * out empty and the count zero.
 */
#include "internal/adapter/flatpak/addons.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cerrno>
#include <climits>
#include <optional>
#include <set>

#include "internal/adapter/flatpak/adapter.h"
#include "internal/adapter/flatpak/output_parsing.h"
#include "internal/adapter/flatpak/path_element.h"
#include "pkg/base/text.h"

namespace flatpak {

namespace {

// A longer line ends the parse, and the points read up to there are kept.
constexpr std::size_t kMaxMetadataLine = 64 * 1024;
constexpr const char* kAddonArch = "x86_64";

// Calls `visit` with every line, trimmed, until a line over the limit.
template <typename Visit>
void ForEachTrimmedLine(std::string_view text, std::size_t max_line, Visit visit) {
  // Text that ends in a newline gives no extra empty line: "a\nb\n" is visited as "a" and "b".
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The raw length counts here, blanks included, because trimming comes after.
    if (line.size() > max_line) return;
    visit(base::TrimSpace(line));
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

extMatcher parseExtMatcher(std::string_view metadata) {
  extMatcher matcher;
  extPoint* current = nullptr;
  ForEachTrimmedLine(metadata, kMaxMetadataLine, [&](std::string_view line) {
    if (line.starts_with("[Extension ")) {
      // 11 is the length of "[Extension " with its blank.
      std::string_view name = line.substr(11);
      if (name.ends_with(']')) name.remove_suffix(1);
      matcher.points.push_back({std::string(base::TrimSpace(name)), {}});
      // Taken anew after every push, since a growing vector may move its elements and leave the
      // older pointer dangling.
      current = &matcher.points.back();
      return;
    }
    // Any other group header closes the extension group, so that its keys are not credited to the
    // last point.
    if (line.starts_with('[')) {
      current = nullptr;
      return;
    }
    if (current == nullptr) return;
    if (line.starts_with("version=")) {
      // Kept as it stands, even when empty, and not split at semicolons.
      current->versions.emplace_back(line.substr(8));
    } else if (line.starts_with("versions=")) {
      // Blank pieces are dropped here: "1.9; 1.10 ;;" adds "1.9" and "1.10" and nothing for the
      // two trailing semicolons.
      std::string_view rest = line.substr(9);
      while (true) {
        const std::size_t semicolon = rest.find(';');
        const std::string_view piece = base::TrimSpace(rest.substr(0, semicolon));
        if (!piece.empty()) current->versions.emplace_back(piece);
        if (semicolon == std::string_view::npos) break;
        rest.remove_prefix(semicolon + 1);
      }
    }
  });
  return matcher;
}

std::vector<std::string> extMatcher::compatible(std::string_view addon_id) const {
  const extPoint* best = nullptr;
  for (const extPoint& point : points) {
    // The dot check keeps "NAMEX" from passing as a child of "NAME"; the size check before it
    // keeps the index in range.
    const bool names_it = addon_id == point.prefix ||
                          (addon_id.starts_with(point.prefix) && addon_id.size() > point.prefix.size() &&
                           addon_id[point.prefix.size()] == '.');
    // The comparison is strict, so of two points with the same name the first one read wins.
    if (names_it && (best == nullptr || point.prefix.size() > best->prefix.size())) best = &point;
  }
  // An empty name is a prefix of everything and would otherwise take any id that begins with a
  // dot.
  if (best == nullptr || best->prefix.empty()) return {};
  // Listed versions replace the app's own branch; they are not added to it.
  if (!best->versions.empty()) return best->versions;
  if (!branch.empty()) return {branch};
  return {};
}

std::string pickAddonBranch(const std::vector<std::string>& branches, const std::vector<std::string>& allowed) {
  std::string best;
  bool found = false;
  for (const std::string& b : branches) {
    if (std::find(allowed.begin(), allowed.end(), b) == allowed.end()) continue;
    // Compared as text, not as version numbers: "1.9" beats "1.10" because '9' sorts after '1'.
    if (!found || b > best) best = b;
    found = true;
  }
  return best;
}

std::string scanField(std::string_view output, std::string_view key) {
  std::string value;
  bool found = false;
  // The colon belongs to the match, so the key "Branch" does not pick up a line such as "Branches:
  // x".
  const std::string prefix = std::string(key) + ":";
  ForEachTrimmedLine(output, SIZE_MAX, [&](std::string_view line) {
    // Later lines are still visited but ignored once a value is found, even if that value was
    // empty.
    if (found || !line.starts_with(prefix)) return;
    value = std::string(base::TrimSpace(line.substr(prefix.size())));
    found = true;
  });
  return value;
}

namespace {

// The whole content of a regular file; nothing when it cannot be read.
std::optional<std::string> ReadWhole(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of tool processes that other threads may start meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal has transferred nothing and is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    // A failure midway drops what was read, so callers never parse half a file.
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

extMatcher Adapter::parentExtMatcher(std::stop_token stop, const std::string& app_id) const {
  // The "--" ends the options, so an id that begins with a dash is still taken as an id.
  auto metadata = runCaptured(stop, {"info", "--show-metadata", "--", app_id});
  if (!metadata) {
    const std::string remote = remoteFor(app_id);
    // An empty matcher has no points and therefore allows no add-on at all.
    if (remote.empty()) return {};
    metadata = runCaptured(stop, {"remote-info", "--show-metadata", "--", remote, app_id});
    if (!metadata) return {};
  }
  extMatcher matcher = parseExtMatcher(*metadata);
  // An app that is not installed has no branch here.
  if (auto info = runCaptured(stop, {"info", "--", app_id})) matcher.branch = scanField(*info, "Branch");
  return matcher;
}

std::optional<extMatcher> Adapter::parentExtMatcherFromDisk(const std::string& app_id) const {
  // The id becomes part of a path below, so it is checked before any path is built.
  if (!IsPathElement(app_id)) return std::nullopt;
  auto installation = installationDir();
  if (!installation) return std::nullopt;
  const std::string current = *installation + "/app/" + app_id + "/current";
  const std::optional<std::string> metadata = ReadWhole(current + "/active/metadata");
  if (!metadata) return std::nullopt;
  extMatcher matcher = parseExtMatcher(*metadata);
  // "current" points at "<arch>/<branch>".
  char target[PATH_MAX];
  // readlink writes no terminating zero, so the view is built from the returned length. For
  // "x86_64/stable" the branch is "stable"; if the link cannot be read, the branch stays empty and
  // only points with versions of their own can match.
  const ssize_t length = ::readlink(current.c_str(), target, sizeof target - 1);
  if (length >= 0) {
    const std::string_view link(target, static_cast<std::size_t>(length));
    const std::size_t slash = link.rfind('/');
    matcher.branch = std::string(slash == std::string_view::npos ? link : link.substr(slash + 1));
  }
  return matcher;
}

std::set<std::string> Adapter::installedExtRefs(std::stop_token stop) const {
  std::set<std::string> installed;
  auto listed = runCaptured(stop, {"list", "--columns=application,branch"});
  // When the listing fails, the set is empty and ListAddons shows every add-on as not installed.
  if (!listed) return installed;
  for (const std::string& line : base::NonEmptyLines(*listed)) {
    const std::vector<std::string> pieces = splitColumns(line, 2);
    if (pieces.size() < 2) continue;
    // The "id/branch" form must stay the same as the key that ListAddons looks up.
    installed.insert(std::string(base::TrimSpace(pieces[0])) + "/" + std::string(base::TrimSpace(pieces[1])));
  }
  return installed;
}

base::Result<storeapi::NullableList<storeapi::AddonSummary>> Adapter::ListAddons(std::stop_token stop,
                                                                                 const std::string& app_id) {
  if (!index_) return storeapi::NullableList<storeapi::AddonSummary>{};
  const std::map<std::string, appstream::Enriched> addons = index_->AddonsOf(app_id);
  if (addons.empty()) return storeapi::NullableList<storeapi::AddonSummary>{};

  // Both run the tool, so they are fetched once before the loop and only after the index has shown
  // that there are add-ons.
  const extMatcher matcher = parentExtMatcher(stop, app_id);
  const std::set<std::string> installed = installedExtRefs(stop);

  std::vector<storeapi::AddonSummary> summaries;
  for (const auto& [addon_id, entry] : addons) {
    const std::string branch = pickAddonBranch(index_->AddonBranches(addon_id), matcher.compatible(addon_id));
    // No catalogued branch is allowed for this app, so the add-on is left out.
    if (branch.empty()) continue;
    storeapi::AddonSummary summary;
    // For example "org.app.Editor.Theme.Dark/x86_64/main"; the installed lookup below uses the id
    // and branch without the architecture.
    summary.ID = addon_id + "/" + kAddonArch + "/" + branch;
    summary.Name = entry.Name.empty() ? addon_id : entry.Name;
    summary.Summary = entry.Summary;
    summary.Description = entry.Description;
    if (entry.AppStream && !entry.AppStream->Releases.empty()) summary.Version = entry.AppStream->Releases[0].Version;
    summary.Installed = installed.contains(addon_id + "/" + branch);
    summary.IconURL = entry.IconURL;
    summary.IconURLs = entry.IconURLs;
    summary.Homepage = entry.Homepage;
    summary.License = entry.License;
    summaries.push_back(std::move(summary));
  }
  // Add-ons with equal names stay in id order, which is the order of the map they come from.
  std::stable_sort(summaries.begin(), summaries.end(),
                   [](const storeapi::AddonSummary& a, const storeapi::AddonSummary& b) { return a.Name < b.Name; });
  // Present, even when empty: the catalogue knows add-ons, none of them fits.
  return storeapi::NullableList<storeapi::AddonSummary>{std::move(summaries)};
}

int64_t Adapter::compatibleAddonCount(const std::string& app_id) const {
  if (!index_) return 0;
  const std::optional<extMatcher> matcher = parentExtMatcherFromDisk(app_id);
  if (!matcher) return 0;
  int64_t count = 0;
  for (const std::string& addon_id : index_->AddonIDs(app_id)) {
    // The same test by which ListAddons keeps an add-on, but with a matcher read from disk, so an
    // app whose metadata is not there counts zero even if its remote offers some.
    if (!pickAddonBranch(index_->AddonBranches(addon_id), matcher->compatible(addon_id)).empty()) ++count;
  }
  return count;
}

}  // namespace flatpak
