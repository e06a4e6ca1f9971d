// Reading AppStream catalogues ("components" root) and metainfo documents
// (a single "component" root).
//
// The XML comes from remotes and is untrusted: the parser expands no entity
// but the predefined ones and character references, never loads a DTD, and a
// gzip file must carry a gzip header and may inflate to a bounded size only.
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/appstream/byte_source.h"
#include "internal/adapter/appstream/component.h"
#include "internal/adapter/appstream/locale.h"
#include "pkg/base/error.h"

namespace appstream {

inline constexpr std::uint64_t kDefaultMaxInflatedBytes = 512ull << 20;  // 512 MiB

struct ParseOptions {
  // Beyond this many inflated bytes a gzip file fails to decode.
  std::uint64_t max_inflated_bytes = kDefaultMaxInflatedBytes;
  // When set, the document is read for display in these locales only: the
  // localized entries that the localized choice can never pick, the screenshot
  // images other than the last source and the first of the widest thumbnails,
  // and the custom and metadata values other than Flathub's verification keys
  // are dropped while reading. Every mapping gives the same result as on the
  // full component.
  std::optional<Locales> display_locales;
};

struct Document {
  std::vector<Component> Components;
  std::string Origin;
};

// Reads the catalogue or metainfo file at `path`, through gzip when the path
// ends in ".gz". Errors: "open <path>: ...", "gunzip <path>: ...",
// "decode appstream xml: ...".
base::Result<Document> ParseFile(const std::string& path, const ParseOptions& options = {});

using ComponentSink = std::function<void(Component&&)>;

// Reads the file like ParseFile but hands every component to `each` as soon
// as it is read, in document order, so that a large catalogue is never held
// whole. Gives the document's origin. Components handed out before a failure
// belong to a document that does not decode.
base::Result<std::string> ParseFileEach(const std::string& path, const ParseOptions& options,
                                        const ComponentSink& each);

// Reads one XML document. Errors: "decode appstream xml: ...".
base::Result<Document> Parse(ByteSource& source, const ParseOptions& options = {});
base::Result<Document> Parse(std::istream& in, const ParseOptions& options = {});
base::Result<Document> Parse(std::string_view xml, const ParseOptions& options = {});

}  // namespace appstream
