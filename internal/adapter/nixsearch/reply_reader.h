// Reading a search reply into results without building its document: the
// parser's events are followed, every member that no result uses is passed
// over unkept, each package document is reduced to what its result takes as
// soon as it ends, and no more results are kept than were asked for. A reply
// then costs a few times its longest text beside the results, whatever its
// shape.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/storeapi/records.h"

namespace nixsearch {

// The longest text of a package document that is read: a real one is a few
// KiB at most. A longer one makes the reply unreadable.
inline constexpr std::size_t kMaxDocumentText = 64 * 1024;

// The results of a search reply, in the service's order: those of its first
// `max_results` package documents that have an attribute name (any further
// hits are passed over). Fails when the reply is not a JSON object, when its
// "hits" or their "hits" are of another kind than the service sends, or when
// a document read has a member of the wrong kind or a text over the cap
// ("hits[N]._source.<member>: expected a text", "... expected a list",
// "... longer than 65536 bytes").
base::Result<std::vector<storeapi::SearchResult>> toSearchResults(std::string_view reply, std::size_t max_results);

}  // namespace nixsearch
