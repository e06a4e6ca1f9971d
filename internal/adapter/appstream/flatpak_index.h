// In-memory index of the AppStream catalogues that Flatpak keeps for every
// remote of one installation. The catalogues are read on the first question
// and again on Refresh. The display record of each component is built once,
// while its catalogue is read, and every answer is a copy, so callers may keep
// it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/appstream/locale.h"
#include "internal/adapter/appstream/reader.h"
#include "internal/platform/user_dirs.h"
#include "pkg/base/error.h"
#include "pkg/storeapi/records.h"

namespace appstream {

// The display data of one indexed component.
struct Enriched {
  std::string Name;
  std::string Summary;
  std::string Description;
  std::string IconURL;
  std::map<int64_t, std::string> IconURLs;  // pixel size -> URL
  std::string Homepage;
  std::string License;
  std::string Remote;
  std::optional<storeapi::AppStream> AppStream;
  bool operator==(const Enriched&) const = default;
};

// The Flatpak installation directory of a scope: "/var/lib/flatpak" for
// "system"; for any other scope $XDG_DATA_HOME/flatpak, else
// $HOME/.local/share/flatpak, else an error.
base::Result<std::string> FlatpakBaseDir(const storeapi::Scope& scope,
                                         const platform::Getenv& getenv = platform::ProcessGetenv);

struct FlatpakIndexOptions {
  // The installation directory; empty for FlatpakBaseDir of the scope.
  std::string installation_dir;
  // The locales the display data is chosen for.
  Locales locales = PreferredLocales();
  // Beyond this many inflated bytes a compressed catalogue is skipped as unreadable.
  std::uint64_t max_inflated_bytes = kDefaultMaxInflatedBytes;
  // Where FlatpakBaseDir looks up XDG_DATA_HOME and HOME.
  platform::Getenv getenv = platform::ProcessGetenv;
};

class FlatpakIndex {
 public:
  using Visitor = std::function<bool(const std::string& id, const Enriched& entry)>;  // false stops

  explicit FlatpakIndex(storeapi::Scope scope, FlatpakIndexOptions options = {});
  ~FlatpakIndex();
  FlatpakIndex(const FlatpakIndex&) = delete;
  FlatpakIndex& operator=(const FlatpakIndex&) = delete;

  // Reads the catalogues again. Queries keep answering from the previous
  // content until the new one is complete; a failure keeps the previous
  // content. A catalogue whose file and icons are as they were is not read
  // again: the answers stay those a full reading would give.
  base::Result<void> Refresh();

  // The display data of an app id (a trailing ".desktop" is ignored).
  std::optional<Enriched> Lookup(std::string_view app_id) const;
  // The remote that provides an id or a ref ("id/arch/branch"); "" when none.
  std::string RemoteFor(std::string_view id_or_ref) const;
  // The number of add-ons that extend an app, compatible or not.
  int64_t AddonCount(std::string_view parent_id) const;
  // The add-ons that extend an app, in no particular order.
  std::vector<std::string> AddonIDs(std::string_view parent_id) const;
  // The branches an add-on is offered in, in no particular order.
  std::vector<std::string> AddonBranches(std::string_view addon_id) const;
  // The display data of every indexed add-on of an app, by add-on id.
  std::map<std::string, Enriched> AddonsOf(std::string_view parent_id) const;
  // Every category with the ids that name it, in the order the catalogues list them.
  std::map<std::string, std::vector<std::string>> CategoryApps() const;
  // The display data of the ids in a category, compared without regard to case.
  std::map<std::string, Enriched> AppsInCategory(std::string_view category) const;
  // Every category with the number of ids that name it.
  std::map<std::string, int64_t> CategoryCounts() const;
  // Calls `visit` for every indexed id until it returns false. No lock is
  // held during the visits.
  void Each(const Visitor& visit) const;

  struct Entry;      // one indexed component
  struct Catalogue;  // one remote's catalogue as read
  struct Content;    // one complete load; immutable once built

 private:
  std::shared_ptr<const Content> Loaded() const;
  // Reads the catalogues; those found as they were in `previous` are kept
  // from it, and when all are, `previous` itself is the answer.
  base::Result<std::shared_ptr<const Content>> Load(const std::shared_ptr<const Content>& previous) const;

  const storeapi::Scope scope_;
  const FlatpakIndexOptions options_;
  mutable std::mutex load_mu_;         // one load at a time
  mutable std::shared_mutex mu_;       // guards content_
  mutable std::shared_ptr<const Content> content_;  // null until a load succeeds
};

std::shared_ptr<FlatpakIndex> NewFlatpakIndex(storeapi::Scope scope, FlatpakIndexOptions options = {});

}  // namespace appstream
