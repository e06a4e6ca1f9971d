#include "internal/adapter/appstream/flatpak_index.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <unordered_map>

#include "internal/adapter/appstream/component_texts.h"
#include "internal/adapter/appstream/icon_lookup.h"
#include "internal/adapter/appstream/text.h"

namespace appstream {
namespace {

constexpr std::string_view kDesktopSuffix = ".desktop";
constexpr std::string_view kArch = "x86_64";

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

struct remoteIndex {
  std::string name;
  std::string poolPath;
  std::string iconBaseDir;
};

// "appstream.xml.gz", else "appstream.xml", in a remote's catalogue directory.
std::string findPoolFile(const std::string& dir) {
  for (const char* file : {"appstream.xml.gz", "appstream.xml"}) {
    std::string path = JoinPath(dir, file);
    if (Exists(path)) return path;
  }
  return {};
}

bool IsDirectoryEntry(const std::string& parent, const dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return ::lstat(JoinPath(parent, e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The remotes with a catalogue, in name order.
base::Result<std::vector<remoteIndex>> discoverFlatpakRemotes(const std::string& installation) {
  const std::string appstream_dir = JoinPath(installation, "appstream");
  DIR* dir = ::opendir(appstream_dir.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return std::vector<remoteIndex>{};
    return base::Fail(base::Wrap("read " + appstream_dir, base::Error(std::strerror(errno))));
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (IsDirectoryEntry(appstream_dir, e)) names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());

  std::vector<remoteIndex> remotes;
  for (const std::string& name : names) {
    const std::string catalogue_dir = JoinPath(JoinPath(JoinPath(appstream_dir, name), kArch), "active");
    std::string pool = findPoolFile(catalogue_dir);
    if (pool.empty()) continue;
    remotes.push_back({name, std::move(pool), JoinPath(catalogue_dir, "icons")});
  }
  return remotes;
}

// The branch of a bundle ref kind/id/arch/branch; empty when it has fewer parts.
std::string_view branchFromBundle(std::string_view ref) {
  std::size_t start = 0;
  for (int part = 0; part < 3; ++part) {
    const std::size_t slash = ref.find('/', start);
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
  const std::size_t end = ref.find('/', start);
  return ref.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

std::string_view NormalizeID(std::string_view id) { return TrimSuffixOnce(id, kDesktopSuffix); }

// Once read into ComponentTexts the markup is not needed any more.
void DropMarkup(Component& c) {
  std::vector<localizedXML>().swap(c.Descriptions);
  for (release& r : c.Releases) std::vector<localizedXML>().swap(r.Descriptions);
}

}  // namespace

struct FlatpakIndex::Content {
  struct Remote {
    std::string name;
    std::string icon_base;
    IconDirectoryListing icons;  // the cached icon files under icon_base
  };
  struct Entry {
    std::string id;
    Component component;  // without its description markup, which `texts` holds read
    ComponentTexts texts;
    std::size_t remote;
  };

  std::vector<Remote> remotes;
  std::vector<Entry> entries;  // in load order; the first remote that provides an id wins
  StringMap<std::size_t> byAppID;
  StringMap<std::set<std::string>> addonsByParent;
  StringMap<std::set<std::string>> addonBranches;

  const Entry* Find(std::string_view id) const {
    auto it = byAppID.find(NormalizeID(id));
    return it == byAppID.end() ? nullptr : &entries[it->second];
  }

  Enriched enrich(const Entry& e, const Locales& locales) const {
    const Component& c = e.component;
    const Remote& r = remotes[e.remote];
    Enriched out;
    out.Name = pickLocalizedText(c.Names, locales);
    out.Summary = pickLocalizedText(c.Summaries, locales);
    out.Description = e.texts.description.Plain;
    out.IconURL = IconPathWith(c, r.icon_base, r.icons);
    out.IconURLs = IconPathsWith(c, r.icon_base, r.icons);
    for (const url& u : c.URLs) {
      if (u.Type == "homepage") {
        out.Homepage = u.Ref;
        break;
      }
    }
    out.License = c.ProjectLicense;
    out.Remote = r.name;
    out.AppStream = MapAppStream(c, r.name, locales, e.texts);
    return out;
  }

  template <typename F>
  void ForEachCategory(const Entry& e, F&& f) const {
    for (const std::string& category : e.component.Categories) {
      const std::string_view trimmed = TrimSpace(category);
      if (!trimmed.empty()) f(trimmed);
    }
  }
};

base::Result<std::string> FlatpakBaseDir(const storeapi::Scope& scope, const platform::Getenv& getenv) {
  if (scope == storeapi::kScopeSystem) return std::string("/var/lib/flatpak");
  base::Result<std::string> data_home = platform::UserDataHome(getenv);
  if (!data_home) return data_home;
  return platform::CleanJoin({*data_home, "flatpak"});
}

FlatpakIndex::FlatpakIndex(storeapi::Scope scope, FlatpakIndexOptions options)
    : scope_(std::move(scope)), options_(std::move(options)) {}

FlatpakIndex::~FlatpakIndex() = default;

std::shared_ptr<FlatpakIndex> NewFlatpakIndex(storeapi::Scope scope, FlatpakIndexOptions options) {
  return std::make_shared<FlatpakIndex>(std::move(scope), std::move(options));
}

base::Result<std::shared_ptr<const FlatpakIndex::Content>> FlatpakIndex::Load() const {
  base::Result<std::string> installation =
      options_.installation_dir.empty() ? FlatpakBaseDir(scope_, options_.getenv) : options_.installation_dir;
  if (!installation) return base::Fail(installation.error());
  auto remotes = discoverFlatpakRemotes(*installation);
  if (!remotes) return base::Fail(remotes.error());

  auto content = std::make_shared<Content>();
  ParseOptions parse_options;
  parse_options.max_inflated_bytes = options_.max_inflated_bytes;
  parse_options.display_locales = options_.locales;
  for (const remoteIndex& remote : *remotes) {
    base::Result<Document> doc = ParseFile(remote.poolPath, parse_options);
    if (!doc) continue;  // an unreadable catalogue leaves the other remotes usable
    const std::size_t remote_no = content->remotes.size();
    content->remotes.push_back({remote.name, remote.iconBaseDir, IconDirectoryListing::Read(remote.iconBaseDir)});
    for (Component& c : doc->Components) {
      const std::string_view id = NormalizeID(c.ID);
      if (id.empty()) continue;
      const std::string_view branch = branchFromBundle(c.Bundle.Text);
      for (const std::string& extends : c.Extends) {
        const std::string_view parent = NormalizeID(TrimSpace(extends));
        if (parent.empty()) continue;
        content->addonsByParent[std::string(parent)].emplace(id);
        if (!branch.empty()) content->addonBranches[std::string(id)].emplace(branch);
      }
      if (content->byAppID.contains(id)) continue;
      content->byAppID.emplace(std::string(id), content->entries.size());
      std::string key(id);
      ComponentTexts texts = ReadComponentTexts(c, options_.locales);
      DropMarkup(c);
      content->entries.push_back({std::move(key), std::move(c), std::move(texts), remote_no});
    }
  }
  return std::shared_ptr<const Content>(std::move(content));
}

std::shared_ptr<const FlatpakIndex::Content> FlatpakIndex::Loaded() const {
  {
    std::shared_lock lock(mu_);
    if (content_) return content_;
  }
  std::lock_guard loading(load_mu_);
  {
    std::shared_lock lock(mu_);
    if (content_) return content_;  // another thread loaded meanwhile
  }
  auto loaded = Load();
  if (!loaded) {
    // Not loaded yet: answer from nothing, and try again on the next query.
    static const auto kEmpty = std::make_shared<const Content>();
    return kEmpty;
  }
  std::unique_lock lock(mu_);
  content_ = *loaded;
  return content_;
}

base::Result<void> FlatpakIndex::Refresh() {
  std::lock_guard loading(load_mu_);
  auto loaded = Load();  // without mu_: queries go on answering from the old content
  if (!loaded) return base::Fail(loaded.error());
  std::shared_ptr<const Content> old;
  {
    std::unique_lock lock(mu_);
    old = std::exchange(content_, std::move(*loaded));
  }
  // `old` is released here, outside the lock (or later by the last query holding it).
  return base::Ok();
}

std::optional<Enriched> FlatpakIndex::Lookup(std::string_view app_id) const {
  const auto content = Loaded();
  const Content::Entry* e = content->Find(app_id);
  if (e == nullptr) return std::nullopt;
  return content->enrich(*e, options_.locales);
}

std::string FlatpakIndex::RemoteFor(std::string_view id_or_ref) const {
  const auto content = Loaded();
  if (const std::size_t slash = id_or_ref.find('/'); slash != std::string_view::npos && slash > 0) {
    id_or_ref = id_or_ref.substr(0, slash);
  }
  const Content::Entry* e = content->Find(id_or_ref);
  return e == nullptr ? std::string() : content->remotes[e->remote].name;
}

int64_t FlatpakIndex::AddonCount(std::string_view parent_id) const {
  const auto content = Loaded();
  auto it = content->addonsByParent.find(NormalizeID(parent_id));
  return it == content->addonsByParent.end() ? 0 : static_cast<int64_t>(it->second.size());
}

std::vector<std::string> FlatpakIndex::AddonIDs(std::string_view parent_id) const {
  const auto content = Loaded();
  auto it = content->addonsByParent.find(NormalizeID(parent_id));
  if (it == content->addonsByParent.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::vector<std::string> FlatpakIndex::AddonBranches(std::string_view addon_id) const {
  const auto content = Loaded();
  auto it = content->addonBranches.find(NormalizeID(addon_id));
  if (it == content->addonBranches.end()) return {};
  return {it->second.begin(), it->second.end()};
}

std::map<std::string, Enriched> FlatpakIndex::AddonsOf(std::string_view parent_id) const {
  const auto content = Loaded();
  std::map<std::string, Enriched> out;
  auto it = content->addonsByParent.find(NormalizeID(parent_id));
  if (it == content->addonsByParent.end()) return out;
  for (const std::string& addon : it->second) {
    if (const Content::Entry* e = content->Find(addon)) out.emplace(addon, content->enrich(*e, options_.locales));
  }
  return out;
}

std::map<std::string, std::vector<std::string>> FlatpakIndex::CategoryApps() const {
  const auto content = Loaded();
  std::map<std::string, std::vector<std::string>, std::less<>> by_category;
  for (const Content::Entry& e : content->entries) {
    content->ForEachCategory(e, [&](std::string_view category) {
      auto it = by_category.find(category);
      if (it == by_category.end()) it = by_category.emplace(std::string(category), std::vector<std::string>{}).first;
      it->second.push_back(e.id);
    });
  }
  return {std::make_move_iterator(by_category.begin()), std::make_move_iterator(by_category.end())};
}

std::map<std::string, Enriched> FlatpakIndex::AppsInCategory(std::string_view category) const {
  const auto content = Loaded();
  std::map<std::string, Enriched> out;
  for (const Content::Entry& e : content->entries) {
    bool member = false;
    content->ForEachCategory(e, [&](std::string_view c) { member = member || EqualFold(c, category); });
    if (member) out.emplace(e.id, content->enrich(e, options_.locales));
  }
  return out;
}

std::map<std::string, int64_t> FlatpakIndex::CategoryCounts() const {
  const auto content = Loaded();
  std::map<std::string, int64_t, std::less<>> counts;
  for (const Content::Entry& e : content->entries) {
    content->ForEachCategory(e, [&](std::string_view category) {
      auto it = counts.find(category);
      if (it == counts.end()) it = counts.emplace(std::string(category), 0).first;
      ++it->second;
    });
  }
  return {counts.begin(), counts.end()};
}

void FlatpakIndex::Each(const Visitor& visit) const {
  const auto content = Loaded();
  for (const Content::Entry& e : content->entries) {
    if (!visit(e.id, content->enrich(e, options_.locales))) return;
  }
}

}  // namespace appstream
