#include "internal/adapter/nixsearch/reply_reader.h"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>

#include "internal/adapter/nixsearch/documents.h"
#include "internal/platform/json_events.h"

namespace nixsearch {
namespace {

using platform::JsonKind;
using platform::JsonValue;

// The members of a package document that are read, in the order in which
// their errors count: the order the mapping reads them in.
enum Slot { kAttrName, kLongDescription, kPname, kPversion, kDescription, kHomepage, kLicense, kMaintainers, kSlotCount };
constexpr std::array<std::string_view, kSlotCount> kMemberNames{
    "package_attr_name",   "package_longDescription", "package_pname",   "package_pversion",
    "package_description", "package_homepage",        "package_license", "package_maintainers"};

// The names of a licence in the order they are taken, and of a maintainer.
constexpr std::array<std::string_view, 3> kLicenceNames{"shortName", "spdxId", "fullName"};
constexpr std::array<std::string_view, 2> kMaintainerNames{"name", "email"};

constexpr const char* kNotAText = "expected a text";
const std::string kTooLong = "longer than " + std::to_string(kMaxDocumentText) + " bytes";

// What one package document has given so far. A member named again starts
// over, so the last of two members of the same name counts, as in a parsed
// document.
struct DocumentState {
  PackageDocument kept;
  bool homepage_found = false;
  bool developer_found = false;
  std::size_t next_item = 0;  // in the list being read
  std::array<std::optional<std::string>, kSlotCount> errors;

  std::string& Text(Slot slot) {
    switch (slot) {
      case kAttrName: return kept.attr_name;
      case kLongDescription: return kept.long_description;
      case kPname: return kept.pname;
      case kPversion: return kept.pversion;
      case kDescription: return kept.description;
      case kHomepage: return kept.homepage;
      case kLicense: return kept.licenses;
      default: return kept.developer;
    }
  }
  void Reset(Slot slot) {
    errors[slot].reset();
    Text(slot).clear();
    if (slot == kHomepage) homepage_found = false;
    if (slot == kMaintainers) developer_found = false;
  }
};

// The names of one licence or maintainer, each with what is wrong with it.
struct NamesState {
  std::array<std::string, 3> texts;
  std::array<std::optional<std::string>, 3> faults;
};

// The parser's events for a search reply.
class ReplyReader final : public platform::JsonEvents {
 public:
  explicit ReplyReader(std::size_t max_results) : max_results_(max_results) {}

  bool Value(JsonValue& value) override {
    if (frames_.empty()) return TakeReply(value);
    switch (frames_.back()) {
      case Frame::kReply: return value.key == "hits" && TakeHits(value);
      case Frame::kHits: return value.key == "hits" && TakeHitList(value);
      case Frame::kHitList: return TakeHit(value);
      case Frame::kHit: return value.key == "_source" && TakeSource(value);
      case Frame::kSource: return TakeMember(value);
      case Frame::kHomepages: return TakeHomepage(value);
      case Frame::kNamedList: return TakeNamed(value);
      case Frame::kNames: return TakeName(value);
    }
    return false;
  }

  void End() override {
    const Frame frame = frames_.back();
    frames_.pop_back();
    if (frame == Frame::kNames) FinishNames();
    if (frame == Frame::kHit && source_is_object_) FinishDocument();
  }

  base::Result<std::vector<storeapi::SearchResult>> Finish() && {
    if (error_) return base::Fail(*error_);
    return std::move(results_);
  }

 private:
  static constexpr std::size_t kNoItem = std::string::npos;

  // The containers being read.
  enum class Frame { kReply, kHits, kHitList, kHit, kSource, kHomepages, kNamedList, kNames };

  bool Enter(Frame frame) {
    frames_.push_back(frame);
    return true;
  }

  bool TakeReply(const JsonValue& value) {
    if (value.kind == JsonKind::kObject) return Enter(Frame::kReply);
    error_ = "reply is not a JSON object";
    return false;
  }

  // Either "hits" once more: the last one counts.
  void StartOver() {
    results_.clear();
    error_.reset();
    next_hit_ = 0;
  }

  bool TakeHits(const JsonValue& value) {
    StartOver();
    if (value.kind == JsonKind::kObject) return Enter(Frame::kHits);
    if (value.kind != JsonKind::kNull) error_ = "hits is not an object";
    return false;
  }

  bool TakeHitList(const JsonValue& value) {
    StartOver();
    if (value.kind == JsonKind::kList) return Enter(Frame::kHitList);
    if (value.kind != JsonKind::kNull) error_ = "hits.hits is not a list";
    return false;
  }

  // A hit that is not an object has no document. Once the results asked for
  // are in, or a document has failed, the other hits are passed over.
  bool TakeHit(const JsonValue& value) {
    hit_ = next_hit_++;
    if (value.kind != JsonKind::kObject || error_ || results_.size() >= max_results_) return false;
    source_is_object_ = false;
    return Enter(Frame::kHit);
  }

  bool TakeSource(const JsonValue& value) {
    document_ = DocumentState();
    source_is_object_ = value.kind == JsonKind::kObject;
    return source_is_object_ && Enter(Frame::kSource);
  }

  // Null is as if absent.
  bool TakeMember(JsonValue& value) {
    const auto found = std::ranges::find(kMemberNames, value.key);
    if (found == kMemberNames.end()) return false;
    slot_ = static_cast<Slot>(found - kMemberNames.begin());
    document_.Reset(slot_);
    if (value.kind == JsonKind::kNull) return false;
    if (slot_ < kHomepage) {
      if (value.kind != JsonKind::kText) {
        Fail(slot_, kNotAText);
      } else {
        Keep(slot_, *value.text, document_.Text(slot_));
      }
      return false;
    }
    if (value.kind != JsonKind::kList) {
      Fail(slot_, "expected a list");
      return false;
    }
    document_.next_item = 0;
    return Enter(slot_ == kHomepage ? Frame::kHomepages : Frame::kNamedList);
  }

  // The first home page that is not empty counts; those after it are not read.
  bool TakeHomepage(JsonValue& value) {
    const std::size_t item = document_.next_item++;
    if (document_.homepage_found || value.kind == JsonKind::kNull) return false;
    if (value.kind != JsonKind::kText) {
      Fail(kHomepage, kNotAText, item);
    } else if (!value.text->empty()) {
      document_.homepage_found = Keep(kHomepage, *value.text, document_.kept.homepage, item);
    }
    return false;
  }

  // A licence or a maintainer that is not an object has no names. After the
  // first maintainer with a name, the others are not read.
  bool TakeNamed(const JsonValue& value) {
    named_item_ = document_.next_item++;
    if (value.kind != JsonKind::kObject || (slot_ == kMaintainers && document_.developer_found)) return false;
    names_ = NamesState();
    return Enter(Frame::kNames);
  }

  std::span<const std::string_view> NamesOf(Slot slot) const {
    if (slot == kLicense) return kLicenceNames;
    return kMaintainerNames;
  }

  bool TakeName(JsonValue& value) {
    const auto names = NamesOf(slot_);
    const auto found = std::ranges::find(names, value.key);
    if (found == names.end()) return false;
    const std::size_t at = found - names.begin();
    names_.texts[at].clear();
    names_.faults[at].reset();
    if (value.kind == JsonKind::kText) {
      if (value.text->size() > kMaxDocumentText) {
        names_.faults[at] = kTooLong;
      } else {
        names_.texts[at] = std::move(*value.text);
      }
    } else if (value.kind != JsonKind::kNull) {
      names_.faults[at] = kNotAText;
    }
    return false;
  }

  // The first name that is not empty, in order, is taken; a name before it
  // that is wrong fails the document.
  void FinishNames() {
    const auto names = NamesOf(slot_);
    for (std::size_t at = 0; at < names.size(); ++at) {
      if (names_.faults[at]) {
        Fail(slot_, *names_.faults[at], named_item_, names[at]);
        return;
      }
      std::string& name = names_.texts[at];
      if (name.empty()) continue;
      if (slot_ == kLicense) {
        if (!document_.kept.licenses.empty()) document_.kept.licenses += ", ";
        document_.kept.licenses += name;
      } else {
        document_.kept.developer = std::move(name);
        document_.developer_found = true;
      }
      return;
    }
  }

  // A document without an attribute name has no result, whatever else it holds.
  void FinishDocument() {
    if (document_.errors[kAttrName]) {
      error_ = *document_.errors[kAttrName];
      return;
    }
    if (document_.kept.attr_name.empty()) return;
    for (const auto& error : document_.errors) {
      if (error) {
        error_ = *error;
        return;
      }
    }
    results_.push_back(toSearchResult(std::move(document_.kept)));
  }

  // The first error of each member counts: "hits[N]._source.<member>[item].<name>: <what>".
  void Fail(Slot slot, std::string_view what, std::size_t item = kNoItem, std::string_view name = {}) {
    if (document_.errors[slot]) return;
    std::string where = "hits[" + std::to_string(hit_) + "]._source." + std::string(kMemberNames[slot]);
    if (item != kNoItem) where += "[" + std::to_string(item) + "]";
    if (!name.empty()) where += "." + std::string(name);
    document_.errors[slot] = where + ": " + std::string(what);
  }

  // Moves `text` to `out` when it is within the cap, else fails the member.
  bool Keep(Slot slot, std::string& text, std::string& out, std::size_t item = kNoItem) {
    if (text.size() > kMaxDocumentText) {
      Fail(slot, kTooLong, item);
      return false;
    }
    out = std::move(text);
    return true;
  }

  const std::size_t max_results_;
  std::vector<Frame> frames_;
  std::vector<storeapi::SearchResult> results_;
  std::optional<std::string> error_;
  std::size_t next_hit_ = 0;
  std::size_t hit_ = 0;  // the index of the hit being read
  bool source_is_object_ = false;
  DocumentState document_;
  Slot slot_ = kAttrName;       // the member being read
  std::size_t named_item_ = 0;  // the index of the licence or maintainer being read
  NamesState names_;
};

}  // namespace

base::Result<std::vector<storeapi::SearchResult>> toSearchResults(std::string_view reply, std::size_t max_results) {
  ReplyReader reader(max_results);
  if (auto read = platform::ReadJsonEvents(reply, reader); !read) return base::Fail(read.error());
  return std::move(reader).Finish();
}

}  // namespace nixsearch
