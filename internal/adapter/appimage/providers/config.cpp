/*
 * Turns a Config into JSON text and back through one member table, so the names written and the
 * names looked up can't drift apart. Describe hands each member to a visitor: Writer appends those
 * that are set to its string, while Reader asks an ObjectReader to fill them in. A new member
 * needs a line in Describe and nothing else here, as long as it is a string or a bool.
 */
#include "internal/adapter/appimage/providers/config.h"

#include "internal/adapter/appimage/providers/json_reader.h"
#include "pkg/storeapi/json.h"

namespace providers {
namespace {

// The member table of Config, walked by the writer and the reader alike.
template <class V, class C>
void Describe(V& v, C& c) {
  v("provider", c.Provider);
  v("embedded", c.Embedded);
  v("repo", c.Repo);
  v("host", c.Host);
  v("url", c.URL);
  v("asset_pattern", c.AssetPattern);
  v("tag", c.Tag);
  v("allow_prereleases", c.AllowPrereleases);
}

struct Writer {
  std::string out = "{";

  void Separate() {
    // A size of 1 means that only the opening brace is there, so the first member written gets no
    // comma, whichever member that is.
    if (out.size() > 1) out += ',';
  }
  void operator()(std::string_view name, const std::string& value) {
    if (value.empty()) return;
    Separate();
    out += storeapi::QuoteJSON(name) + ":" + storeapi::QuoteJSON(value);
  }
  void operator()(std::string_view name, bool value) {
    if (!value) return;
    Separate();
    out += storeapi::QuoteJSON(name) + ":true";
  }
};

struct Reader {
  ObjectReader& members;
  void operator()(std::string_view name, std::string& value) { members.Text(name, value); }
  void operator()(std::string_view name, bool& value) { members.Flag(name, value); }
};

}  // namespace

base::Result<std::string> MarshalConfig(const Config& config) {
  Writer writer;
  Describe(writer, config);
  writer.out += '}';
  return std::move(writer.out);
}

base::Result<Config> UnmarshalConfig(std::string_view text) {
  Config config;
  if (text.empty()) return config;
  auto document = ParseJson(text);
  if (!document) return base::Fail(base::Wrap("unmarshal update config", document.error()));
  ObjectReader members(*document, "Config");
  Reader reader{members};
  Describe(reader, config);
  // Reader's calls return nothing, so a member of the wrong type comes to light only here; config
  // must not be handed out before this check.
  if (auto read = members.Finish(); !read) return base::Fail(base::Wrap("unmarshal update config", read.error()));
  return config;
}

}  // namespace providers
