/*
 * Reads AppStream catalogue XML through Expat into a Document, or passes each component to a sink
 * as soon as it ends. DocumentReader::Read() pulls chunks from a byte source and Expat calls back:
 * Start() uses the state on top of stack_ to decide where an element belongs, and End() stores its
 * text. Elements that are not mapped are only counted by depth, and the same path captures
 * description markup as written. Both gather in scratch_, so one leaf or capture is open at a
 * time. The first failure stops the parser and becomes the error returned.
 */
#include "internal/adapter/appstream/reader.h"

#include <expat.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <sstream>

#include "internal/adapter/appstream/locale_pick.h"
#include "internal/adapter/appstream/text.h"
#include "pkg/base/quote.h"

namespace appstream {
namespace {

// Used both as the size asked of Expat and as the limit of each read, so it has to fit in an int.
constexpr std::size_t kParseChunk = 256 * 1024;
constexpr std::string_view kDecodeContext = "decode appstream xml";
constexpr std::string_view kVerificationPrefix = "flathub::verification::";

// Where the reader stands; one entry per open element it maps.
enum class State : std::uint8_t {
  kDocument,
  kComponents,
  kComponent,
  kLeaf,  // an element whose own character data is one text
  kDeveloper,
  kCategories,
  kKeywords,
  kScreenshots,
  kScreenshot,
  kReleases,
  kRelease,
  kContentRating,
  kCustom,
  kMetadata,
};

// A "width" or "height": decimal digits with optional sign and surrounding
// white space; the empty text is 0.
std::optional<int64_t> ParseDimension(std::string_view raw) {
  // Only a missing or empty attribute means 0. White space alone is trimmed to nothing further
  // down and refused.
  if (raw.empty()) return 0;
  std::string_view v = TrimSpace(raw);
  bool negative = false;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  // Only one sign is taken off, so "+-5" still starts with '-' here and is refused.
  if (v.empty() || v.front() < '0' || v.front() > '9') return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text must be consumed, so "64px" fails, as does a number too large for 64 bits.
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max());
  if (n > kMax + (negative ? 1 : 0)) return std::nullopt;
  // The lowest int64_t has a magnitude one above the highest, so "-9223372036854775808" arrives as
  // kMax + 1. It cannot be cast and then negated, and is returned directly.
  if (negative) return n == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

bool IsPredefinedEntity(std::string_view name) {
  return name == "lt" || name == "gt" || name == "amp" || name == "apos" || name == "quot";
}

// The attributes written in a start tag (defaults from a DTD are not used);
// matched by local name, the last of a name wins.
class Attributes {
 public:
  // The count covers names and values together, two array entries per attribute, as Expat reports
  // it.
  Attributes(const XML_Char** atts, int specified) : atts_(atts), count_(specified) {}
  // An absent attribute and an empty one both give an empty view. The view points into Expat's
  // memory and lasts only for the callback, so callers copy what they keep.
  std::string_view Get(std::string_view local) const {
    std::string_view value;
    for (int i = 0; i + 1 < count_; i += 2) {
      if (LocalName(atts_[i]) == local) value = atts_[i + 1];
    }
    return value;
  }

 private:
  const XML_Char** atts_;
  int count_;
};

// Turns Expat's callbacks into a Document, for a single read. It keeps pointers to the locales in
// the options and to the sink, so both must outlive it. Expat holds this object's address as user
// data, which is why it cannot be copied.
class DocumentReader {
 public:
  // With `each`, every component goes to it as soon as it is read instead of
  // into the document.
  explicit DocumentReader(const ParseOptions& options, const ComponentSink* each = nullptr)
      : parser_(XML_ParserCreate("UTF-8")),
        display_(options.display_locales ? &*options.display_locales : nullptr),
        each_(each) {
    // The bottom entry belongs to no element, so stack_.back() is valid even before the root has
    // been opened.
    stack_.push_back(State::kDocument);
    // A constructor has no result to return, so Read() reports the missing parser.
    if (parser_ == nullptr) return;
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &OnStartElement, &OnEndElement);
    XML_SetCharacterDataHandler(parser_, &OnCharacterData);
    // A default handler keeps Expat from expanding entities declared in a
    // DTD: their references arrive here, and fail the document.
    XML_SetDefaultHandler(parser_, &OnDefault);
    XML_SetXmlDeclHandler(parser_, &OnXmlDecl);
    XML_SetDoctypeDeclHandler(parser_, &OnStartDoctype, &OnEndDoctype);
    XML_SetEntityDeclHandler(parser_, &OnEntityDecl);
    XML_SetSkippedEntityHandler(parser_, &OnSkippedEntity);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  }
  ~DocumentReader() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
  }
  DocumentReader(const DocumentReader&) = delete;
  DocumentReader& operator=(const DocumentReader&) = delete;

  // Works once per object: the document is moved out at the end and the parser has then seen its
  // final chunk.
  base::Result<Document> Read(ByteSource& source) {
    if (parser_ == nullptr) return base::Fail(base::Wrap(kDecodeContext, base::Error("out of memory")));
    for (;;) {
      // The source writes straight into Expat's own buffer, which saves a copy of each chunk.
      void* buffer = XML_GetBuffer(parser_, static_cast<int>(kParseChunk));
      if (buffer == nullptr) return base::Fail(base::Wrap(kDecodeContext, base::Error("out of memory")));
      auto n = source.Read(static_cast<char*>(buffer), kParseChunk);
      if (!n) return base::Fail(base::Wrap(kDecodeContext, n.error()));
      // A read of zero bytes marks the end. It is still passed to Expat as the final chunk, since
      // only then does Expat report a document cut off in the middle.
      const bool last = *n == 0;
      if (XML_ParseBuffer(parser_, static_cast<int>(*n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
        return base::Fail(base::Wrap(kDecodeContext, base::Error(ErrorText())));
      }
      if (last) break;
    }
    return std::move(doc_);
  }

 private:
  std::string ErrorText() const {
    // Checked first because after XML_StopParser() Expat itself knows only that parsing was
    // aborted, not why.
    if (failure_) return *failure_;
    std::ostringstream text;
    text << "XML syntax error on line " << XML_GetCurrentLineNumber(parser_) << ": "
         << XML_ErrorString(XML_GetErrorCode(parser_));
    return text.str();
  }

  // Keeps the first message. Expat may still deliver some callbacks after the stop, so the element
  // and text handlers return at once when failure_ is set.
  void Fail(std::string message) {
    if (failure_) return;
    failure_ = std::move(message);
    XML_StopParser(parser_, XML_FALSE);
  }

  // Hands the raw text of the current event (a tag, character data as
  // written) to OnDefault.
  void ForwardRaw() {
    // XML_DefaultCurrent() calls OnDefault() before it returns. The flag tells that handler the
    // text was asked for and is not an event of its own.
    forwarding_ = true;
    XML_DefaultCurrent(parser_);
    forwarding_ = false;
  }

  // A null target still pushes a state, so that End() has one to pop, while the text is dropped. A
  // target may point into a vector element: that vector must not grow until the leaf ends, which
  // holds because children of a leaf are skipped.
  void EnterLeaf(std::string* target) {
    stack_.push_back(State::kLeaf);
    text_ = target;
  }

  void Enter(State s) { stack_.push_back(s); }

  // Skips the element just opened and everything in it; with a capture
  // target its inner markup is kept as written.
  void Skip(std::string* capture = nullptr) {
    // Depth 1 stands for the element just opened. Nothing is pushed on stack_, as OnEndElement()
    // handles the end tags itself until the depth is back at 0.
    ignore_depth_ = 1;
    capture_ = capture;
  }

  template <typename Entry>
  bool Keep(const std::vector<Entry>& list, std::string_view lang) const {
    // Without display locales everything is kept.
    return display_ == nullptr || MayBePicked(list, lang, *display_);
  }

  void LocalizedLeaf(std::vector<localizedText>& list, std::string_view lang) {
    // The dropped text still opens a leaf, so its end tag is matched in the same way as that of a
    // kept one.
    if (!Keep(list, lang)) return EnterLeaf(nullptr);
    list.push_back({std::string(lang), {}});
    EnterLeaf(&list.back().Text);
  }

  // A description element. An untranslated one is always kept: the
  // languages of its paragraphs take part in the choice (see
  // description_language.h), and catalogues write it once.
  void LocalizedMarkup(std::vector<localizedXML>& list, std::string_view lang) {
    // The markup is stored raw, inner tags included, so it goes through Skip() with a capture
    // target and not through a leaf.
    if (!lang.empty() && !Keep(list, lang)) return Skip();
    list.push_back({std::string(lang), {}});
    Skip(&list.back().Inner);
  }

  // Both values are parsed before either is written, so a failure leaves width and height as they
  // were.
  bool Dimensions(const Attributes& a, int64_t& width, int64_t& height) {
    const std::string_view w = a.Get("width");
    const std::string_view h = a.Get("height");
    const std::optional<int64_t> pw = ParseDimension(w);
    if (!pw) {
      Fail("invalid width " + base::Quote(w));
      return false;
    }
    const std::optional<int64_t> ph = ParseDimension(h);
    if (!ph) {
      Fail("invalid height " + base::Quote(h));
      return false;
    }
    width = *pw;
    height = *ph;
    return true;
  }

  void StartComponent(const Attributes& a) {
    // Starts from an empty component, as the one before was moved away or never existed.
    component_ = Component{};
    component_.Type = std::string(a.Get("type"));
    Enter(State::kComponent);
  }

  void StartInComponent(std::string_view local, const Attributes& a) {
    Component& c = component_;
    // front() needs a name that is not empty, which Start() checks before calling. A case that
    // matches its letter but no full name breaks out to the Skip() at the end.
    switch (local.front()) {
      case 'b':
        if (local == "bundle") {
          // A second bundle replaces the first, type and text alike, whereas icons, links and
          // translations add up.
          c.Bundle = bundle{std::string(a.Get("type")), {}};
          return EnterLeaf(&c.Bundle.Text);
        }
        break;
      case 'c':
        if (local == "categories") return Enter(State::kCategories);
        if (local == "content_rating") {
          // Replacing the whole rating also drops the attributes of an earlier one.
          c.ContentRating = contentRating{std::string(a.Get("type")), {}};
          return Enter(State::kContentRating);
        }
        if (local == "custom") return Enter(State::kCustom);
        break;
      case 'd':
        if (local == "description") return LocalizedMarkup(c.Descriptions, a.Get("lang"));
        if (local == "developer") return Enter(State::kDeveloper);
        if (local == "developer_name") return LocalizedLeaf(c.DeveloperLegacy, a.Get("lang"));
        break;
      case 'e':
        if (local == "extends") {
          c.Extends.emplace_back();
          return EnterLeaf(&c.Extends.back());
        }
        break;
      case 'i':
        if (local == "id") {
          c.ID.clear();
          return EnterLeaf(&c.ID);
        }
        if (local == "icon") {
          icon i;
          // Returning without a new state is sound only because Dimensions() has already stopped
          // the parse, so no end tag will look for one.
          if (!Dimensions(a, i.Width, i.Height)) return;
          i.Type = std::string(a.Get("type"));
          c.Icons.push_back(std::move(i));
          return EnterLeaf(&c.Icons.back().Path);
        }
        break;
      case 'k':
        if (local == "keywords") return Enter(State::kKeywords);
        break;
      case 'm':
        if (local == "metadata") return Enter(State::kMetadata);
        break;
      case 'n':
        if (local == "name") return LocalizedLeaf(c.Names, a.Get("lang"));
        break;
      case 'p':
        if (local == "project_group") {
          c.ProjectGroup.clear();
          return EnterLeaf(&c.ProjectGroup);
        }
        if (local == "project_license") {
          c.ProjectLicense.clear();
          return EnterLeaf(&c.ProjectLicense);
        }
        break;
      case 'r':
        if (local == "releases") return Enter(State::kReleases);
        break;
      case 's':
        if (local == "summary") return LocalizedLeaf(c.Summaries, a.Get("lang"));
        if (local == "screenshots") return Enter(State::kScreenshots);
        break;
      case 't':
        if (local == "translation") {
          c.Translations.emplace_back();
          return EnterLeaf(&c.Translations.back().Locale);
        }
        break;
      case 'u':
        if (local == "url") {
          c.URLs.push_back({std::string(a.Get("type")), {}});
          return EnterLeaf(&c.URLs.back().Ref);
        }
        break;
      default:
        break;
    }
    // Reached by each child that matched nothing above; it is passed over with all its content.
    Skip();
  }

  void StartImage(const Attributes& a) {
    image img;
    if (!Dimensions(a, img.Width, img.Height)) return;
    img.Type = std::string(a.Get("type"));
    // A screenshot is sure to exist here, because entering the kScreenshot state follows pushing
    // one.
    std::vector<image>& images = component_.Screenshots.back().Images;
    if (display_ != nullptr) {
      // The mapping reads the last source and the first of the widest
      // thumbnails: keep one slot for each.
      const bool source = img.Type == "source";
      // Images that the mapping would not read, such as thumbnails with no width, are dropped at
      // once but still open a leaf.
      if (!source && !(img.Type == "thumbnail" && img.Width > 0)) return EnterLeaf(nullptr);
      auto kept = std::find_if(images.begin(), images.end(), [&](const image& i) { return i.Type == img.Type; });
      if (kept != images.end()) {
        // A thumbnail must be strictly wider to take the slot: of widths 100, 300 and 300 the
        // second replaces the first and the third is dropped. A source always takes the slot, so
        // the last one stays.
        if (!source && img.Width <= kept->Width) return EnterLeaf(nullptr);
        *kept = std::move(img);
        return EnterLeaf(&kept->URL);
      }
    }
    images.push_back(std::move(img));
    EnterLeaf(&images.back().URL);
  }

  void StartValue(std::vector<customValue>& values, const Attributes& a) {
    const std::string_view key = a.Get("key");
    // With display locales set, only verification values are kept and other keys are dropped.
    if (display_ != nullptr && !key.starts_with(kVerificationPrefix)) return EnterLeaf(nullptr);
    values.push_back({std::string(key), {}});
    EnterLeaf(&values.back().Text);
  }

  // Places an element by the state of its parent. Each branch returns after entering a state,
  // starting a skip or failing; what only breaks falls through to the Skip() at the end.
  void Start(std::string_view local, const Attributes& a) {
    Component& c = component_;
    switch (stack_.back()) {
      case State::kDocument:
        if (local == "components") {
          doc_.Origin = std::string(a.Get("origin"));
          return Enter(State::kComponents);
        }
        // A single component may be the root itself, in which case the document's origin stays
        // empty.
        if (local == "component") return StartComponent(a);
        return Fail("unexpected root element " + base::Quote(local));
      case State::kComponents:
        if (local == "component") return StartComponent(a);
        break;
      case State::kComponent:
        // StartInComponent() looks at the first letter, so an element with an empty local name is
        // skipped instead.
        if (local.empty()) break;
        return StartInComponent(local, a);
      case State::kLeaf:
        // Elements inside a leaf are skipped, so their text does not become part of the leaf's
        // own.
        break;
      case State::kDeveloper:
        if (local == "name") return LocalizedLeaf(c.Developer.Names, a.Get("lang"));
        break;
      case State::kCategories:
        if (local == "category") {
          c.Categories.emplace_back();
          return EnterLeaf(&c.Categories.back());
        }
        break;
      case State::kKeywords:
        if (local == "keyword") {
          c.Keywords.emplace_back();
          return EnterLeaf(&c.Keywords.back());
        }
        break;
      case State::kScreenshots:
        if (local == "screenshot") {
          c.Screenshots.push_back({std::string(a.Get("type")), {}, {}});
          return Enter(State::kScreenshot);
        }
        break;
      case State::kScreenshot:
        if (local == "image") return StartImage(a);
        if (local == "caption") return LocalizedLeaf(c.Screenshots.back().Captions, a.Get("lang"));
        break;
      case State::kReleases:
        if (local == "release") {
          c.Releases.push_back(
              {std::string(a.Get("version")), std::string(a.Get("date")), std::string(a.Get("timestamp")), {}});
          return Enter(State::kRelease);
        }
        break;
      case State::kRelease:
        if (local == "description") return LocalizedMarkup(c.Releases.back().Descriptions, a.Get("lang"));
        break;
      case State::kContentRating:
        if (local == "content_attribute") {
          c.ContentRating.Attributes.push_back({std::string(a.Get("id")), {}});
          return EnterLeaf(&c.ContentRating.Attributes.back().Value);
        }
        break;
      case State::kCustom:
        if (local == "value") return StartValue(c.Custom, a);
        break;
      case State::kMetadata:
        if (local == "value") return StartValue(c.Metadata, a);
        break;
    }
    Skip();
  }

  void End() {
    // Pops what the matching start tag pushed. Ends of skipped elements never come here, which
    // keeps the stack level with the mapped elements.
    const State s = stack_.back();
    stack_.pop_back();
    if (s == State::kLeaf) {
      // The assignment replaces earlier text, so of a repeated single-value element such as id the
      // last one counts.
      if (text_ != nullptr) text_->assign(scratch_);
      scratch_.clear();
      text_ = nullptr;
    } else if (s == State::kComponent) {
      if (each_ != nullptr) {
        (*each_)(std::move(component_));
      } else {
        doc_.Components.push_back(std::move(component_));
      }
      // The component was moved from, so its content is unspecified until it is reset.
      component_ = Component{};
    }
  }

  // A start tag of a document whose DTD declares entities: Expat would expand
  // them in attribute values, so such a reference fails the document here.
  void CheckReferences(std::string_view raw) {
    // Walks over each '&' in the raw tag. For b="&amp;&#233;&x;" the first two pass and "x" fails.
    // A reference without a semicolon yields an empty name and fails as well.
    for (std::size_t amp = raw.find('&'); amp != std::string_view::npos; amp = raw.find('&', amp + 1)) {
      const std::size_t semi = raw.find(';', amp);
      const std::string_view name = raw.substr(amp + 1, semi == std::string_view::npos ? 0 : semi - amp - 1);
      if (!name.starts_with('#') && !IsPredefinedEntity(name)) {
        return Fail("undefined entity " + base::Quote(name));
      }
    }
  }

  // --- Expat callbacks ---

  static DocumentReader& Self(void* data) { return *static_cast<DocumentReader*>(data); }

  static void XMLCALL OnStartElement(void* data, const XML_Char* name, const XML_Char** atts) {
    DocumentReader& r = Self(data);
    if (r.failure_) return;
    // Done before the test for skipped elements, so a declared entity in an attribute fails the
    // document even where the element itself would be ignored. While checking_tag_ is set,
    // OnDefault() inspects the raw tag and does not append it to scratch_.
    if (r.entities_declared_) {
      r.checking_tag_ = true;
      r.ForwardRaw();
      r.checking_tag_ = false;
      if (r.failure_) return;
    }
    if (r.ignore_depth_ > 0) {
      // Counts nested elements even when nothing is captured, so that the end of the skipped
      // element can be told from that of a child.
      ++r.ignore_depth_;
      if (r.capture_ != nullptr) r.ForwardRaw();
      return;
    }
    r.Start(LocalName(name), Attributes(atts, XML_GetSpecifiedAttributeCount(r.parser_)));
  }

  static void XMLCALL OnEndElement(void* data, const XML_Char*) {
    DocumentReader& r = Self(data);
    if (r.failure_) return;
    if (r.ignore_depth_ > 0) {
      // For <description><p>a</p></description> the depth goes 1, 2, 1, 0. The end tag of p leaves
      // 1 and is copied; that of description reaches 0, is left out, and the target receives
      // "<p>a</p>".
      if (--r.ignore_depth_ > 0) {
        if (r.capture_ != nullptr) r.ForwardRaw();
      } else if (r.capture_ != nullptr) {
        r.capture_->assign(r.scratch_);
        r.scratch_.clear();
        r.capture_ = nullptr;
      }
      return;
    }
    r.End();
  }

  static void XMLCALL OnCharacterData(void* data, const XML_Char* s, int len) {
    DocumentReader& r = Self(data);
    if (r.failure_) return;
    if (r.ignore_depth_ > 0) {
      // Captured markup keeps its text as written, so "&amp;" stays a reference for whoever parses
      // the markup later. Leaf text below is taken decoded.
      if (r.capture_ != nullptr) r.ForwardRaw();
      return;
    }
    // Expat may deliver one text in several pieces, so each is appended and the whole is stored in
    // End().
    if (r.text_ != nullptr) r.scratch_.append(s, static_cast<std::size_t>(len));
  }

  // Serves two purposes: text requested through ForwardRaw(), which is checked or captured, and
  // events that have no handler of their own.
  static void XMLCALL OnDefault(void* data, const XML_Char* s, int len) {
    DocumentReader& r = Self(data);
    const std::string_view raw(s, static_cast<std::size_t>(len));
    if (r.forwarding_) {
      if (r.checking_tag_) {
        r.CheckReferences(raw);
      } else {
        r.scratch_.append(raw);
      }
      return;
    }
    // The inside of a DOCTYPE also arrives here as raw text and must not be taken for document
    // content.
    if (r.failure_ || r.in_doctype_) return;
    if (raw.starts_with('&')) {
      // Cuts off the first and last character of the reference: "&foo;" has five, and the three
      // from position 1 are "foo".
      return r.Fail("undefined entity " + base::Quote(raw.substr(1, raw.size() >= 2 ? raw.size() - 2 : 0)));
    }
    // Comments, processing instructions and CDATA markers inside a description.
    if (r.ignore_depth_ > 0 && r.capture_ != nullptr) r.scratch_.append(raw);
  }

  static void XMLCALL OnXmlDecl(void* data, const XML_Char*, const XML_Char* encoding, int) {
    DocumentReader& r = Self(data);
    // The parser was created with a fixed UTF-8 encoding, which overrides the declaration. A
    // document declaring another one would be read as UTF-8 all the same, so it is refused. A
    // declaration without an encoding passes.
    if (encoding != nullptr && !EqualFold(encoding, "utf-8")) {
      r.Fail("unsupported document encoding " + base::Quote(encoding));
    }
  }

  static void XMLCALL OnStartDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    Self(data).in_doctype_ = true;
  }

  static void XMLCALL OnEndDoctype(void* data) { Self(data).in_doctype_ = false; }

  static void XMLCALL OnEntityDecl(void* data, const XML_Char*, int is_parameter_entity, const XML_Char*, int,
                                   const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    // Parameter entities cannot be used in attribute values, so only general ones switch on the
    // check of each start tag.
    if (!is_parameter_entity) Self(data).entities_declared_ = true;
  }

  static void XMLCALL OnSkippedEntity(void* data, const XML_Char* name, int) {
    // Expat reports a reference here when it leaves it unexpanded, either because a default
    // handler is set or because a missing declaration is no syntax error in that document.
    Self(data).Fail("undefined entity " + base::Quote(name));
  }

  XML_Parser parser_;
  // Null keeps the texts of all languages.
  const Locales* display_;
  // Null collects the components in doc_.
  const ComponentSink* each_;
  Document doc_;
  Component component_;
  std::vector<State> stack_;
  // Text is gathered in one reused buffer and stored once, at its size, when
  // its element ends: far fewer allocations than growing every string.
  std::string scratch_;
  // Points into component_, which therefore must not be moved while a leaf is open.
  std::string* text_ = nullptr;     // where the open leaf's character data goes; null to drop it
  int ignore_depth_ = 0;            // > 0 inside a skipped element
  std::string* capture_ = nullptr;  // where the skipped element's inner markup goes, when kept
  // True only during ForwardRaw().
  bool forwarding_ = false;
  bool checking_tag_ = false;
  bool in_doctype_ = false;
  // Stays set for the rest of the document once a general entity has been declared.
  bool entities_declared_ = false;
  std::optional<std::string> failure_;
};

}  // namespace

base::Result<Document> Parse(ByteSource& source, const ParseOptions& options) {
  DocumentReader reader(options);
  return reader.Read(source);
}

base::Result<Document> Parse(std::istream& in, const ParseOptions& options) {
  StreamSource source(in);
  return Parse(source, options);
}

base::Result<Document> Parse(std::string_view xml, const ParseOptions& options) {
  MemorySource source(xml);
  return Parse(source, options);
}

namespace {

// Reads a plain or gzip file, told apart by the ending ".gz" of the path alone. With a sink, the
// returned document carries the origin but no components.
base::Result<Document> ReadFile(const std::string& path, const ParseOptions& options, const ComponentSink* each) {
  auto file = FileSource::Open(path);
  if (!file) return base::Fail(base::Wrap("open " + path, file.error()));
  if (!path.ends_with(".gz")) return DocumentReader(options, each).Read(**file);
  auto gz = GzipSource::Open(std::move(*file), options.max_inflated_bytes);
  if (!gz) return base::Fail(base::Wrap("gunzip " + path, gz.error()));
  // Inflating takes about half as long as parsing: done beside it, it costs
  // little more than the parse alone.
  ReadAheadSource inflated(std::move(*gz));
  return DocumentReader(options, each).Read(inflated);
}

}  // namespace

base::Result<Document> ParseFile(const std::string& path, const ParseOptions& options) {
  return ReadFile(path, options, nullptr);
}

// Components reach the sink while the file is still being read, so a fault further on returns an
// error after earlier ones have been delivered. A caller that needs all or nothing has to hold
// them back until this succeeds.
base::Result<std::string> ParseFileEach(const std::string& path, const ParseOptions& options,
                                        const ComponentSink& each) {
  auto doc = ReadFile(path, options, &each);
  if (!doc) return base::Fail(doc.error());
  return std::move(doc->Origin);
}

}  // namespace appstream
