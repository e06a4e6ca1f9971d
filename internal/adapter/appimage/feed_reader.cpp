#include "internal/adapter/appimage/feed_reader.h"

#include <array>
#include <optional>

#include "internal/adapter/appimage/names.h"
#include "internal/platform/json_events.h"
#include "internal/platform/packed_texts.h"
#include "pkg/base/text.h"
#include "pkg/storeapi/json.h"

namespace appimage {

namespace {

using platform::JsonKind;

constexpr std::string_view kGithubHost = "github.com";

// Ends in ".appimage", in any case.
bool EndsWithAppImage(std::string_view url) {
  constexpr std::string_view kSuffix = ".appimage";
  return url.size() >= kSuffix.size() && base::ToLower(url.substr(url.size() - kSuffix.size())) == kSuffix;
}

bool IsRepoPart(std::string_view part) {
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    if (!plain) return false;
  }
  return true;
}

// --- the members of an entry ---------------------------------------------------------

enum class Kind { kText, kTexts, kPairs };

struct MemberSpec {
  const char* key;
  Kind kind;
  const char* first = nullptr;  // the two texts of each object of a kPairs list
  const char* second = nullptr;
};

// The members of an entry that are read, in the order in which their errors count.
enum Slot { kName, kDescription, kCategories, kIcons, kScreenshots, kLinks, kAuthors, kSlotCount };
constexpr std::array<MemberSpec, kSlotCount> kMembers{{
    {"name", Kind::kText},
    {"description", Kind::kText},
    {"categories", Kind::kTexts},
    {"icons", Kind::kTexts},
    {"screenshots", Kind::kTexts},
    {"links", Kind::kPairs, "type", "url"},
    {"authors", Kind::kPairs, "name", "url"},
}};
constexpr int kNoSlot = -1;

const char* Wanted(Kind kind) {
  switch (kind) {
    case Kind::kText: return "a text";
    case Kind::kTexts: return "a list of texts";
    case Kind::kPairs: return "a list of objects";
  }
  return "";
}

// What one entry has given so far. A member named again starts over, so the
// last of two members of the same name counts, as in a parsed document.
struct EntryState {
  std::size_t index = 0;
  std::string name;
  std::string description;
  std::optional<std::string> categories;  // packed, each after its length
  std::size_t categories_text = 0;        // the length of their JSON text
  bool icon_seen = false;
  std::string icon;
  linkPicker links;
  std::array<std::optional<std::string>, kSlotCount> errors;

  void Reset(int slot) {
    errors[slot].reset();
    switch (slot) {
      case kName: name.clear(); break;
      case kDescription: description.clear(); break;
      case kCategories:
        categories.reset();
        categories_text = 0;
        break;
      case kIcons:
        icon_seen = false;
        icon.clear();
        break;
      case kLinks: links = linkPicker(); break;
      default: break;
    }
  }
  void Fail(int slot, std::string where) {
    if (!errors[slot]) errors[slot] = "items[" + std::to_string(index) + "]." + std::move(where);
  }
  void FailType(int slot) { Fail(slot, std::string(kMembers[slot].key) + ": expected " + Wanted(kMembers[slot].kind)); }
};

// One object of a list of pairs ("links", "authors").
struct PairState {
  std::array<std::string, 2> texts;
  std::array<bool, 2> wrong_type{};
};

// The parser's events for the feed document.
class FeedEvents final : public platform::JsonEvents {
 public:
  bool Value(platform::JsonValue& value) override {
    if (!frames_.empty()) Key(value.key);
    return Take(value.kind, value.text);
  }

  void End() override {
    switch (frames_.back()) {
      case Frame::kEntry: FinishEntry(); break;
      case Frame::kPair: FinishPair(); break;
      default: break;
    }
    frames_.pop_back();
  }

  base::Result<catalogRows> Finish() && {
    if (not_an_object_) return base::Fail("expected an object");
    if (items_error_) return base::Fail(*items_error_);
    return std::move(rows_);
  }

 private:
  // The containers being read; a value that is not read is passed over whole.
  enum class Frame { kRoot, kItems, kEntry, kTexts, kPairs, kPair };

  // The member name of a value of an object, read before the value.
  void Key(std::string_view name) {
    switch (frames_.back()) {
      case Frame::kRoot: at_items_ = name == "items"; break;
      case Frame::kEntry:
        slot_ = kNoSlot;
        for (int slot = 0; slot < kSlotCount; ++slot) {
          if (name == kMembers[slot].key) slot_ = slot;
        }
        if (slot_ != kNoSlot) entry_.Reset(slot_);
        break;
      case Frame::kPair:
        field_ = name == kMembers[list_slot_].first ? 0 : name == kMembers[list_slot_].second ? 1 : kNoSlot;
        if (field_ != kNoSlot) {
          pair_.texts[field_].clear();
          pair_.wrong_type[field_] = false;
        }
        break;
      default: break;
    }
  }

  // Takes in a value where the reading stands; true when it is a container
  // to be read (its frame pushed), false when it is done with or skipped.
  bool Take(JsonKind kind, std::string* text) {
    if (frames_.empty()) return TakeDocument(kind);
    switch (frames_.back()) {
      case Frame::kRoot: return at_items_ && TakeItems(kind);
      case Frame::kItems: return TakeEntry(kind);
      case Frame::kEntry: return slot_ != kNoSlot && TakeMember(kind, text);
      case Frame::kTexts: return TakeListText(kind, text);
      case Frame::kPairs: return TakePair(kind);
      case Frame::kPair: return field_ != kNoSlot && TakePairText(kind, text);
    }
    return false;
  }

  bool TakeDocument(JsonKind kind) {
    if (kind == JsonKind::kObject) return Push(Frame::kRoot);
    not_an_object_ = kind != JsonKind::kNull;  // null is the empty document
    return false;
  }

  // "items" once more: the last one counts.
  bool TakeItems(JsonKind kind) {
    rows_ = catalogRows();
    items_error_.reset();
    next_index_ = 0;
    if (kind == JsonKind::kList) return Push(Frame::kItems);
    if (kind != JsonKind::kNull) items_error_ = "items: expected a list";
    return false;
  }

  bool TakeEntry(JsonKind kind) {
    const std::size_t index = next_index_++;
    if (kind == JsonKind::kObject) {
      entry_ = EntryState();
      entry_.index = index;
      slot_ = kNoSlot;
      return Push(Frame::kEntry);
    }
    if (kind != JsonKind::kNull) FailItems("items[" + std::to_string(index) + "]: expected an object");
    return false;
  }

  bool TakeMember(JsonKind kind, std::string* text) {
    if (kind == JsonKind::kNull) return false;  // as if absent
    switch (kMembers[slot_].kind) {
      case Kind::kText:
        if (kind != JsonKind::kText) break;
        (slot_ == kName ? entry_.name : entry_.description) = std::move(*text);
        return false;
      case Kind::kTexts:
        if (kind != JsonKind::kList) break;
        list_slot_ = slot_;
        if (slot_ == kCategories) {
          entry_.categories.emplace();
          entry_.categories_text = 2;  // []
        }
        return Push(Frame::kTexts);
      case Kind::kPairs:
        if (kind != JsonKind::kList) break;
        list_slot_ = slot_;
        return Push(Frame::kPairs);
    }
    entry_.FailType(slot_);
    return false;
  }

  // A null in a list of texts is an empty text.
  bool TakeListText(JsonKind kind, std::string* text) {
    if (kind != JsonKind::kNull && kind != JsonKind::kText) {
      entry_.FailType(list_slot_);
      return false;
    }
    const std::string_view item = kind == JsonKind::kText ? std::string_view(*text) : std::string_view();
    if (list_slot_ == kCategories && entry_.categories) {
      TakeCategory(item);
    } else if (list_slot_ == kIcons && !entry_.icon_seen) {
      if (kind == JsonKind::kText) entry_.icon = std::move(*text);
      entry_.icon_seen = true;
    }
    return false;
  }

  // Kept as read when its JSON text fits in what is left of the cap.
  void TakeCategory(std::string_view item) {
    const std::size_t separator = entry_.categories_text > 2 ? 1 : 0;
    const std::size_t left = kMaxCategoriesText - entry_.categories_text;
    // The quoted text is at least two longer than the text, so a long one is
    // left out without being quoted.
    if (item.size() + 2 + separator > left) return;
    const std::size_t quoted = storeapi::QuoteJSON(item).size();
    if (quoted + separator > left) return;
    entry_.categories_text += quoted + separator;
    platform::AppendPackedText(*entry_.categories, item);
  }

  // A null in a list of objects is passed over.
  bool TakePair(JsonKind kind) {
    if (kind == JsonKind::kObject) {
      pair_ = PairState();
      field_ = kNoSlot;
      return Push(Frame::kPair);
    }
    if (kind != JsonKind::kNull) entry_.FailType(list_slot_);
    return false;
  }

  bool TakePairText(JsonKind kind, std::string* text) {
    if (kind == JsonKind::kText) pair_.texts[field_] = std::move(*text);
    if (kind != JsonKind::kText && kind != JsonKind::kNull) pair_.wrong_type[field_] = true;
    return false;
  }

  void FinishPair() {
    const MemberSpec& spec = kMembers[list_slot_];
    for (int field = 0; field < 2; ++field) {
      if (pair_.wrong_type[field]) {
        entry_.Fail(list_slot_, std::string(spec.key) + "." + (field == 0 ? spec.first : spec.second) +
                                    ": expected a text");
        return;
      }
    }
    if (list_slot_ == kLinks) entry_.links.Add(feedLink{std::move(pair_.texts[0]), std::move(pair_.texts[1])});
  }

  void FinishEntry() {
    for (const auto& error : entry_.errors) {
      if (error) {
        FailItems(*error);
        return;
      }
    }
    if (items_error_ || !IsValidAppName(entry_.name)) return;
    pickedLinks links = std::move(entry_.links).Done();
    if (!IsRepositoryName(links.github)) links.github.clear();
    // A home page made from the repository ends with it: the row takes the
    // repository from there, and its own copy goes before the row is packed.
    std::string_view github = links.github;
    if (links.homepage.ends_with(links.github)) {
      github = std::string_view(links.homepage).substr(links.homepage.size() - links.github.size());
      std::string().swap(links.github);
    }
    rows_.Add(catalogRow{.name = entry_.name, .description = entry_.description,
                         .categories = entry_.categories ? std::optional<std::string_view>(*entry_.categories)
                                                         : std::nullopt,
                         .download = links.download, .homepage = links.homepage, .icon = entry_.icon,
                         .github = github});
  }

  // The first failing entry names the error.
  void FailItems(std::string error) {
    if (!items_error_) items_error_ = std::move(error);
  }

  bool Push(Frame frame) {
    frames_.push_back(frame);
    return true;
  }

  std::vector<Frame> frames_;
  bool not_an_object_ = false;
  bool at_items_ = false;     // the root member being read is "items"
  std::size_t next_index_ = 0;
  EntryState entry_;
  int slot_ = kNoSlot;       // the entry member being read
  int list_slot_ = kNoSlot;  // the list member being read
  PairState pair_;
  int field_ = kNoSlot;      // 0 or 1: the text of the pair being read
  std::optional<std::string> items_error_;
  catalogRows rows_;
};

}  // namespace

void linkPicker::Add(feedLink link) {
  if (link.type == "GitHub") {
    if (!picked_.github.empty()) return;
    for (const std::string& prefix :
         {"https://" + std::string(kGithubHost) + "/", "http://" + std::string(kGithubHost) + "/"}) {
      if (link.url.starts_with(prefix)) link.url.erase(0, prefix.size());
    }
    picked_.github = std::move(link.url);
  } else if (link.type == "Download") {
    if (!have_download_ && EndsWithAppImage(link.url)) {
      picked_.download = std::move(link.url);
      have_download_ = true;
    }
  } else if (link.type == "Website" || link.type == "Homepage" || link.type == "Wikipedia") {
    if (picked_.homepage.empty() && !link.url.empty()) picked_.homepage = std::move(link.url);
  }
}

pickedLinks linkPicker::Done() && {
  if (picked_.homepage.empty() && !picked_.github.empty()) {
    picked_.homepage = "https://" + std::string(kGithubHost) + "/" + picked_.github;
  }
  return std::move(picked_);
}

pickedLinks pickLinks(const std::vector<feedLink>& links) {
  linkPicker picker;
  for (const feedLink& link : links) picker.Add(link);
  return std::move(picker).Done();
}

bool IsRepositoryName(const std::string& repo) {
  const std::size_t slash = repo.find('/');
  if (slash == std::string::npos) return false;
  return IsRepoPart(std::string_view(repo).substr(0, slash)) && IsRepoPart(std::string_view(repo).substr(slash + 1));
}

// A row is a byte that tells whether the entry has categories, then its
// texts in order.
void catalogRows::Add(const catalogRow& row) {
  const std::string_view texts[] = {row.name,     row.description, row.categories.value_or(std::string_view()),
                                    row.download, row.homepage,    row.icon, row.github};
  // Room for the whole row at once, so that a long text is not followed by
  // a short one that doubles the buffer.
  std::size_t size = 1;
  for (std::string_view text : texts) size += platform::PackedTextSize(text.size());
  packed_.reserve(packed_.size() + size);
  packed_ += row.categories ? '\1' : '\0';
  for (std::string_view text : texts) platform::AppendPackedText(packed_, text);
  ++count_;
}

catalogRow catalogRows::Next(std::size_t& at) const {
  const bool has_categories = packed_[at++] != '\0';
  catalogRow row;
  std::string_view categories;
  for (std::string_view* text :
       {&row.name, &row.description, &categories, &row.download, &row.homepage, &row.icon, &row.github}) {
    *text = platform::ReadPackedText(packed_, at);
  }
  if (has_categories) row.categories = categories;
  return row;
}

void CategoriesJSON(const catalogRow& row, std::string& out) {
  out.clear();
  if (!row.categories) {
    out = "null";
    return;
  }
  out += '[';
  for (std::size_t at = 0; at < row.categories->size();) {
    if (out.size() > 1) out += ',';
    out += storeapi::QuoteJSON(platform::ReadPackedText(*row.categories, at));
  }
  out += ']';
}

base::Result<catalogRows> parseFeed(std::string_view body) {
  FeedEvents events;
  if (!platform::ReadJsonEvents(body, events)) return base::Fail("invalid JSON");
  return std::move(events).Finish();
}

}  // namespace appimage
