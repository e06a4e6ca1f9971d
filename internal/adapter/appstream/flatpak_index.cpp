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
#include "pkg/base/memory.h"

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

// Who a catalogue file is: Flatpak deploys a new catalogue as a new checkout,
// and any rewrite in place changes the times, so a file with the same identity
// has the same content.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::int64_t Nanoseconds(const struct timespec& t) { return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

std::optional<FileIdentity> Identify(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, Nanoseconds(st.st_mtim), Nanoseconds(st.st_ctim)};
}

}  // namespace

// One indexed component: its display record, built once while its catalogue
// is read, and what the relations and category queries need.
struct FlatpakIndex::Entry {
  std::string id;
  std::vector<std::string> categories;  // as written
  std::vector<std::string> parents;     // the apps it extends, normalized
  std::string branch;                   // of its bundle ref, when it extends any
  Enriched display;
};

// One remote's catalogue as read. A refresh that finds its file and icons as
// they were keeps it instead of reading it again.
struct FlatpakIndex::Catalogue {
  std::string remote;
  std::string pool_path;
  std::string icon_base;
  IconDirectoryStamp icons_stamp;  // taken before the listing
  IconDirectoryListing icons;      // the cached icon files under icon_base
  FileIdentity file;
  std::vector<Entry> entries;  // components with an id, in document order
};

namespace {

// The display record of a component of `catalogue`.
Enriched BuildDisplay(const Component& c, const FlatpakIndex::Catalogue& catalogue, const Locales& locales) {
  Enriched out;
  ComponentTexts texts = ReadComponentTexts(c, locales);
  out.Name = pickLocalizedText(c.Names, locales);
  out.Summary = pickLocalizedText(c.Summaries, locales);
  out.IconURL = IconPathWith(c, catalogue.icon_base, catalogue.icons);
  out.IconURLs = IconPathsWith(c, catalogue.icon_base, catalogue.icons);
  for (const url& u : c.URLs) {
    if (u.Type == "homepage") {
      out.Homepage = u.Ref;
      break;
    }
  }
  out.License = c.ProjectLicense;
  out.Remote = catalogue.remote;
  out.AppStream = MapAppStream(c, catalogue.remote, locales, texts);
  out.Description = std::move(texts.description.Plain);
  return out;
}

}  // namespace

// One complete load: the catalogues of every remote merged. Immutable once built.
struct FlatpakIndex::Content {
  struct Indexed {
    const Catalogue* catalogue;
    const Entry* entry;
  };

  std::vector<std::shared_ptr<const Catalogue>> catalogues;  // in remote name order
  std::vector<Indexed> indexed;                                // in load order; the first remote that provides an id wins
  std::unordered_map<std::string_view, std::size_t> byAppID;   // into indexed; keys are the entries' ids
  StringMap<std::set<std::string>> addonsByParent;
  StringMap<std::set<std::string>> addonBranches;

  void Merge() {
    for (const auto& catalogue : catalogues) {
      for (const Entry& e : catalogue->entries) {
        for (const std::string& parent : e.parents) {
          addonsByParent[parent].emplace(e.id);
          if (!e.branch.empty()) addonBranches[e.id].emplace(e.branch);
        }
        if (byAppID.try_emplace(e.id, indexed.size()).second) indexed.push_back({catalogue.get(), &e});
      }
    }
  }

  const Catalogue* CatalogueOf(std::string_view remote) const {
    for (const auto& c : catalogues) {
      if (c->remote == remote) return c.get();
    }
    return nullptr;
  }

  const Indexed* Find(std::string_view id) const {
    auto it = byAppID.find(NormalizeID(id));
    return it == byAppID.end() ? nullptr : &indexed[it->second];
  }

  static const Enriched& enrich(const Indexed& i) { return i.entry->display; }

  template <typename F>
  static void ForEachCategory(const Entry& e, F&& f) {
    for (const std::string& category : e.categories) {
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

namespace {

// Reads one remote's catalogue for display in `options.locales`.
base::Result<std::shared_ptr<const FlatpakIndex::Catalogue>> ReadCatalogue(const remoteIndex& remote,
                                                                           IconDirectoryStamp icons_stamp,
                                                                           IconDirectoryListing icons,
                                                                           const FileIdentity& file,
                                                                           const FlatpakIndexOptions& options) {
  auto catalogue = std::make_shared<FlatpakIndex::Catalogue>();
  catalogue->remote = remote.name;
  catalogue->pool_path = remote.poolPath;
  catalogue->icon_base = remote.iconBaseDir;
  catalogue->icons_stamp = std::move(icons_stamp);
  catalogue->icons = std::move(icons);
  catalogue->file = file;
  ParseOptions parse_options;
  parse_options.max_inflated_bytes = options.max_inflated_bytes;
  parse_options.display_locales = options.locales;
  // Each component becomes its entry as soon as it is read and is released
  // then: the catalogue is never held whole, and the next records reuse its memory.
  auto read = ParseFileEach(remote.poolPath, parse_options, [&](Component&& c) {
    const std::string_view id = NormalizeID(c.ID);
    if (id.empty()) return;
    FlatpakIndex::Entry& e = catalogue->entries.emplace_back();
    e.id = std::string(id);
    for (const std::string& extends : c.Extends) {
      const std::string_view parent = NormalizeID(TrimSpace(extends));
      if (!parent.empty()) e.parents.emplace_back(parent);
    }
    if (!e.parents.empty()) e.branch = std::string(branchFromBundle(c.Bundle.Text));
    e.categories = c.Categories;
    e.display = BuildDisplay(c, *catalogue, options.locales);
  });
  if (!read) return base::Fail(read.error());
  catalogue->entries.shrink_to_fit();
  return std::shared_ptr<const FlatpakIndex::Catalogue>(std::move(catalogue));
}

}  // namespace

base::Result<std::shared_ptr<const FlatpakIndex::Content>> FlatpakIndex::Load(
    const std::shared_ptr<const Content>& previous) const {
  base::Result<std::string> installation =
      options_.installation_dir.empty() ? FlatpakBaseDir(scope_, options_.getenv) : options_.installation_dir;
  if (!installation) return base::Fail(installation.error());
  auto remotes = discoverFlatpakRemotes(*installation);
  if (!remotes) return base::Fail(remotes.error());

  auto content = std::make_shared<Content>();
  for (const remoteIndex& remote : *remotes) {
    // Taken before the file is read: a change while it is read shows next time.
    const std::optional<FileIdentity> file = Identify(remote.poolPath);
    if (!file) continue;  // gone meanwhile
    IconDirectoryStamp icons_stamp = IconDirectoryStamp::Take(remote.iconBaseDir);
    const Catalogue* before = previous ? previous->CatalogueOf(remote.name) : nullptr;
    const bool same_file = before != nullptr && before->pool_path == remote.poolPath && before->file == *file &&
                           before->icon_base == remote.iconBaseDir;
    // The icons are listed again only when their folders show a change.
    std::optional<IconDirectoryListing> icons;
    if (!same_file || before->icons_stamp != icons_stamp) icons = IconDirectoryListing::Read(remote.iconBaseDir);
    if (same_file && (!icons || before->icons == *icons)) {
      for (const auto& c : previous->catalogues) {
        if (c.get() == before) content->catalogues.push_back(c);
      }
      continue;
    }
    auto catalogue = ReadCatalogue(remote, std::move(icons_stamp), std::move(*icons), *file, options_);
    if (!catalogue) continue;  // an unreadable catalogue leaves the other remotes usable
    content->catalogues.push_back(std::move(*catalogue));
  }
  // Every catalogue as it was: the previous content answers as a new one would.
  if (previous && previous->catalogues == content->catalogues) return previous;
  content->Merge();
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
  auto loaded = Load(nullptr);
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
  std::shared_ptr<const Content> previous;
  {
    std::shared_lock lock(mu_);
    previous = content_;
  }
  // Read without mu_: queries go on answering from the old content.
  auto loaded = Load(previous);
  if (!loaded) return base::Fail(loaded.error());
  if (*loaded == previous) return base::Ok();  // nothing changed on disk
  {
    std::unique_lock lock(mu_);
    content_ = std::move(*loaded);
  }
  // Released here, outside the lock, unless a query still holds it; then the
  // memory goes back with the next refresh. Handed back to the system, so the
  // daemon's size follows the catalogues it holds rather than its high-water mark.
  previous.reset();
  base::ReturnFreedMemory();
  return base::Ok();
}

std::optional<Enriched> FlatpakIndex::Lookup(std::string_view app_id) const {
  const auto content = Loaded();
  const Content::Indexed* e = content->Find(app_id);
  if (e == nullptr) return std::nullopt;
  return content->enrich(*e);
}

std::string FlatpakIndex::RemoteFor(std::string_view id_or_ref) const {
  const auto content = Loaded();
  if (const std::size_t slash = id_or_ref.find('/'); slash != std::string_view::npos && slash > 0) {
    id_or_ref = id_or_ref.substr(0, slash);
  }
  const Content::Indexed* e = content->Find(id_or_ref);
  return e == nullptr ? std::string() : e->catalogue->remote;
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
    if (const Content::Indexed* e = content->Find(addon)) out.emplace(addon, content->enrich(*e));
  }
  return out;
}

std::map<std::string, std::vector<std::string>> FlatpakIndex::CategoryApps() const {
  const auto content = Loaded();
  std::map<std::string, std::vector<std::string>, std::less<>> by_category;
  for (const Content::Indexed& i : content->indexed) {
    Content::ForEachCategory(*i.entry, [&](std::string_view category) {
      auto it = by_category.find(category);
      if (it == by_category.end()) it = by_category.emplace(std::string(category), std::vector<std::string>{}).first;
      it->second.push_back(i.entry->id);
    });
  }
  return {std::make_move_iterator(by_category.begin()), std::make_move_iterator(by_category.end())};
}

std::map<std::string, Enriched> FlatpakIndex::AppsInCategory(std::string_view category) const {
  const auto content = Loaded();
  std::map<std::string, Enriched> out;
  for (const Content::Indexed& i : content->indexed) {
    bool member = false;
    Content::ForEachCategory(*i.entry, [&](std::string_view c) { member = member || EqualFold(c, category); });
    if (member) out.emplace(i.entry->id, content->enrich(i));
  }
  return out;
}

std::map<std::string, int64_t> FlatpakIndex::CategoryCounts() const {
  const auto content = Loaded();
  std::map<std::string, int64_t, std::less<>> counts;
  for (const Content::Indexed& i : content->indexed) {
    Content::ForEachCategory(*i.entry, [&](std::string_view category) {
      auto it = counts.find(category);
      if (it == counts.end()) it = counts.emplace(std::string(category), 0).first;
      ++it->second;
    });
  }
  return {counts.begin(), counts.end()};
}

void FlatpakIndex::Each(const Visitor& visit) const {
  const auto content = Loaded();
  for (const Content::Indexed& i : content->indexed) {
    if (!visit(i.entry->id, content->enrich(i))) return;
  }
}

}  // namespace appstream
