/*
 * Reads the metadata an AppImage carries, along two separate paths. Update information comes from
 * the AppImage file itself: the strings of its ELF section are joined into one text and matched
 * against two patterns. AppStream data comes from a tree that is already unpacked: a metainfo file
 * is located and parsed, and its first component supplies the texts and the names under which an
 * icon is then searched. Failure on either path ends in an empty string or nullopt, so a caller
 * cannot tell damaged metadata from absent metadata.
 */
#include "internal/adapter/appimage/embedded.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "internal/adapter/appimage/elf.h"
#include "internal/adapter/appimage/icons.h"
#include "internal/adapter/appimage/names.h"
#include "internal/adapter/appstream/markup.h"
#include "internal/adapter/appstream/reader.h"
#include "pkg/base/text.h"

namespace appimage {

namespace {

constexpr std::size_t kSummaryMaxBytes = 200;

// Compiled once, on the first call. The outer group is needed because PartialMatch fills its
// argument from the first capture. Three fields without bars or spaces must stand between the
// scheme and the file pattern.
const RE2& GithubZsyncPattern() {
  static const RE2 pattern(R"((gh-releases-zsync\|[^\s\|]+\|[^\s\|]+\|[^\s\|]+\|[^\s]+\.zsync))");
  return pattern;
}

// The word boundary also holds after a hyphen, so it is the "http(s)://" right behind the bar that
// rejects "bintray-zsync|a|b|c|d.zsync".
const RE2& PlainZsyncPattern() {
  static const RE2 pattern(R"((\bzsync\|https?://\S+\.zsync))");
  return pattern;
}

// Depth first, entries in name order, never into a linked directory.
std::string FindIconFile(const Tree& tree, const std::string& dir, const std::vector<std::string>& names) {
  for (const Tree::Entry& entry : tree.List(dir)) {
    if (entry.kind == Tree::Kind::kDirectory) {
      // A subdirectory is searched to its bottom before later siblings, so a deep match can win
      // over a file beside it.
      if (std::string found = FindIconFile(tree, entry.path, names); !found.empty()) return found;
    } else if (entry.kind == Tree::Kind::kFile &&
               std::find(names.begin(), names.end(), entry.name) != names.end() &&
               isImageFile(tree, entry.path)) {
      return entry.path;
    }
  }
  return {};
}

}  // namespace

std::string matchUpdateInfo(std::string_view text) {
  std::string flat(text);
  for (char& c : flat) {
    if (c == '\n') c = ' ';
  }
  flat += ' ';
  // The first pattern is tried on the whole text before the second, so position in the text does
  // not decide between the two forms.
  for (const RE2* pattern : {&GithubZsyncPattern(), &PlainZsyncPattern()}) {
    re2::StringPiece match;
    if (RE2::PartialMatch(flat, *pattern, &match)) {
      // The match points into the local text, hence the copy before returning.
      return std::string(base::TrimSpace(std::string_view(match.data(), match.size())));
    }
  }
  return {};
}

std::string readEmbeddedUpdateInfo(const std::string& path) {
  auto elf = ReadElfPart(path);
  if (!elf || !elf->update_info) return {};
  // The section's strings as a string dump shows them, separated by spaces.
  std::string strings;
  std::size_t start = 0;
  const std::string& raw = *elf->update_info;
  // The bytes "a", NUL, NUL, "b" become "a b ": the empty string between the NULs is dropped, and
  // the last one needs no terminator because the section's end closes it.
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    if (end > start) strings.append(raw, start, end - start).append(" ");
    start = end + 1;
  }
  return matchUpdateInfo(strings);
}

// One listing is scanned once per suffix, so b.metainfo.xml beats a.appdata.xml. A name that is
// nothing but the suffix does not count.
std::string findMetainfoFile(const Tree& tree, const std::string& dir) {
  const std::vector<Tree::Entry> entries = tree.List(dir);
  for (std::string_view suffix : kMetainfoSuffixes) {
    for (const Tree::Entry& entry : entries) {
      if (entry.kind != Tree::Kind::kDirectory && entry.name.size() > suffix.size() && entry.name.ends_with(suffix)) {
        return entry.path;
      }
    }
  }
  return {};
}

std::string joinSummaryDescription(const appstream::Component& component) {
  const appstream::SummaryAndDescription texts = component.SummaryDescription();
  if (!texts.Summary.empty() && !texts.Description.empty() && texts.Summary != texts.Description) {
    return texts.Summary + "\n\n" + texts.Description;
  }
  return texts.Description.empty() ? texts.Summary : texts.Description;
}

std::vector<std::string> embeddedIconNames(const appstream::Component& component) {
  std::vector<std::string> names;
  if (const std::string named = component.IconPath(""); !named.empty()) {
    names.push_back(named);
    names.push_back(BaseName(named));
  }
  if (!component.ID.empty()) {
    names.push_back(component.ID);
    names.push_back(component.ID + ".png");
    names.push_back(component.ID + ".svg");
  }
  // A candidate also matches by its last path element.
  const std::size_t given = names.size();
  // The count is taken beforehand because the list grows here; testing names.size() instead would
  // never end. A component with only an id goes from three names to six.
  for (std::size_t i = 0; i < given; ++i) names.push_back(BaseName(names[i]));
  return names;
}

std::string resolveEmbeddedIcon(const Tree& tree, const appstream::Component& component) {
  const std::vector<std::string> names = embeddedIconNames(component);
  if (names.empty()) return {};
  const std::string& root = tree.root();
  // The top comes last because its walk takes in the whole tree, and a match in some unrelated
  // folder should not win over the theme or the pixmaps.
  for (const std::string& dir : {root + "/" + std::string(kHicolorDir), root + "/usr/share/pixmaps", root}) {
    // The walk never starts at a link, as it never descends into one.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (std::string found = FindIconFile(tree, dir, names); !found.empty()) return found;
  }
  return {};
}

std::optional<appstream::Component> readEmbeddedComponent(const Tree& tree) {
  // With an empty root the paths below would begin at the host's own "/usr/share".
  if (tree.root().empty()) return std::nullopt;
  std::string file;
  for (std::string_view dir : kMetainfoDirs) {
    // The first file found is final: if it cannot be read or parsed, the second directory is not
    // tried.
    if (file.empty()) file = findMetainfoFile(tree, tree.root() + "/" + std::string(dir));
  }
  if (file.empty()) return std::nullopt;
  auto xml = tree.ReadFile(file, kMaxMetainfoBytes);
  if (!xml) return std::nullopt;
  try {
    auto document = appstream::Parse(std::string_view(*xml));
    if (!document || document->Components.empty()) return std::nullopt;
    return std::move(document->Components.front());
  } catch (const std::exception&) {  // out of memory on a hostile document: no metadata
    return std::nullopt;
  }
}

std::optional<extractedAppStream> extractEmbeddedAppStream(const Tree& tree) {
  const std::optional<appstream::Component> component = readEmbeddedComponent(tree);
  if (!component) return std::nullopt;
  const std::string text(base::TrimSpace(joinSummaryDescription(*component)));
  // The summary is cut from the joined text, so a component with only a description still gets
  // one.
  const appstream::SummarySplit split = appstream::SplitPlainSummary(text, kSummaryMaxBytes);
  extractedAppStream out;
  out.Summary = split.Summary;
  out.Description = text;
  out.AppStream = component->ToAppStream("");
  out.IconAbsPath = resolveEmbeddedIcon(tree, *component);
  return out;
}

}  // namespace appimage
