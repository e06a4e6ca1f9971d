// Reading the catalogue feed document into the rows the catalogue stores.
//
// The feed comes from the network and may be up to the fetch cap in size, so
// the reader never builds the document: it follows the parser's events,
// passes over every member it does not store without keeping it, reduces
// each entry to its row as soon as the entry ends, and packs the rows into
// one buffer. A feed costs about its own size again, whatever its shape:
// texts are kept as read, and the categories' JSON text, which can be six
// times as long, is made for one row at a time when the row is stored.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace appimage {

struct feedLink {
  std::string type;
  std::string url;
};

struct pickedLinks {
  std::string download;  // the first "Download" link ending in ".appimage" (any case)
  std::string homepage;  // the first "Website", "Homepage" or "Wikipedia" link, else the GitHub page
  std::string github;    // "owner/name" from the first "GitHub" link
};

// Takes an entry's links one at a time, in order.
class linkPicker {
 public:
  void Add(feedLink link);
  // The links picked, once all are in; the picker is used up.
  pickedLinks Done() &&;

 private:
  pickedLinks picked_;
  bool have_download_ = false;
};

pickedLinks pickLinks(const std::vector<feedLink>& links);

// Whether a repository is "owner/name" of plain characters.
bool IsRepositoryName(const std::string& repo);

// One catalogue row; its id and its name are both `name`.
struct catalogRow {
  std::string_view name;
  std::string_view description;
  std::optional<std::string_view> categories;  // packed, each after its length; none when the entry has none
  std::string_view download;
  std::string_view homepage;
  std::string_view icon;
  std::string_view github;  // "owner/name", or empty
};

// The most JSON text stored for the categories of one entry: a category that
// would take the list beyond it is left out. Real entries have a few short
// ones; the cap keeps a feed of absurd ones from costing many times its size.
inline constexpr std::size_t kMaxCategoriesText = 64 * 1024;

// Sets `out` to the JSON text of the row's categories, as json.Marshal writes
// a list of texts: compact, or "null" when the entry has none.
void CategoriesJSON(const catalogRow& row, std::string& out);

// The rows of a feed, packed one after the other, each text after its length.
class catalogRows {
 public:
  void Add(const catalogRow& row);
  std::size_t size() const { return count_; }
  // Calls `fn` with each row in order and stops at its first error. The
  // texts of a row are valid during the call.
  template <class Fn>
  base::Result<void> ForEach(Fn&& fn) const;

 private:
  // The row at `at`, moving `at` past it.
  catalogRow Next(std::size_t& at) const;

  std::string packed_;
  std::size_t count_ = 0;
};

// The rows of a feed document: one per entry of "items" whose name is fit for
// an app name, with its links picked and a repository that is not
// "owner/name" left out. A document that is null has no entries. Members not
// read are passed over whatever they hold; a member that is read but has the
// wrong type makes the document unreadable. Errors: "invalid JSON",
// "expected an object", "items: expected a list", "items[N]: expected an
// object", "items[N].<member>: expected a text" (or "a list of texts", "a
// list of objects"), "items[N].<list>.<member>: expected a text".
base::Result<catalogRows> parseFeed(std::string_view body);

// --- template implementation ------------------------------------------------------

template <class Fn>
base::Result<void> catalogRows::ForEach(Fn&& fn) const {
  std::size_t at = 0;
  for (std::size_t i = 0; i < count_; ++i) {
    if (auto done = fn(Next(at)); !done) return done;
  }
  return base::Ok();
}

}  // namespace appimage
