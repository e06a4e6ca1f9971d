#include "internal/adapter/appstream/markup.h"

#include <optional>

#include "internal/adapter/appstream/markup_tokenizer.h"
#include "internal/adapter/appstream/text.h"
#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"

namespace appstream {
namespace {

using Kind = MarkupTokenizer::Kind;

// Markup is read as the content of one element so that a fragment with
// several top-level elements, or bare text, is a well-formed document. The
// buffer is reused by every reading on the thread.
std::string_view Wrapped(std::string_view markup) {
  thread_local std::string doc;
  doc.assign("<root>");
  doc += markup;
  doc += "</root>";
  return doc;
}

void TrimInPlace(std::string& s) {
  const std::string_view trimmed = TrimSpace(s);
  if (trimmed.size() == s.size()) return;
  const std::size_t begin = static_cast<std::size_t>(trimmed.data() - s.data());
  s.resize(begin + trimmed.size());
  s.erase(0, begin);
}

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsBlank(std::string_view text) {
  for (const char c : text) {
    if (!IsAsciiSpace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

constexpr std::string_view kBullet = "\u2022";
constexpr std::string_view kEllipsis = "\u2026";

// Plain text: all character data, a line feed after each paragraph and item.
class PlainTextBuilder {
 public:
  explicit PlainTextBuilder(std::size_t size_hint) { out_.reserve(size_hint); }
  void Take(const MarkupTokenizer::Token& t) {
    if (t.kind == Kind::kText) {
      out_ += t.text;
    } else if (t.kind == Kind::kEndTag && (t.name == "p" || t.name == "li")) {
      out_.push_back('\n');
    }
  }
  std::string Finish() {
    TrimInPlace(out_);
    // Reserved for the whole markup: give back what dropped paragraphs,
    // translations above all, left unused, as the index keeps the text.
    if (out_.capacity() > 2 * out_.size()) out_.shrink_to_fit();
    return std::move(out_);
  }

 private:
  std::string out_;
};

// Paragraphs: the text of each "p", and each list as "• " lines.
class ParagraphBuilder {
 public:
  void Take(const MarkupTokenizer::Token& t) {
    if (t.kind == Kind::kStartTag) {
      if (t.name == "p") {
        if (in_paragraph_ || (!buffer_.empty() && !in_item_)) Flush();
        in_paragraph_ = true;
      } else if (t.name == "li") {
        if (!buffer_.empty()) buffer_.push_back('\n');
        buffer_ += kBullet;
        buffer_.push_back(' ');
        in_item_ = true;
      }
    } else if (t.kind == Kind::kEndTag) {
      if (t.name == "p" && in_paragraph_) {
        Flush();
        in_paragraph_ = false;
      } else if (t.name == "li") {
        in_item_ = false;
      }
    } else if (t.kind == Kind::kText) {
      if (in_paragraph_ || in_item_) buffer_ += t.text;
    }
  }
  std::vector<std::string> Finish() {
    if (!buffer_.empty()) Flush();
    return std::move(paragraphs_);
  }

 private:
  void Flush() {
    std::string p = normalizeParagraph(buffer_);
    if (!p.empty()) paragraphs_.push_back(std::move(p));
    buffer_.clear();
  }

  std::vector<std::string> paragraphs_;
  std::string buffer_;
  bool in_paragraph_ = false;
  bool in_item_ = false;
};

// Hands every token up to the end or the first malformed one to each builder;
// with `kept`, the tokens of the units it drops are passed over.
// The white space that lays out the units on lines of their own goes with
// the unit it stands before, so the text reads as if the description were
// written in the kept language alone.
template <typename... Builders>
void ReadTokens(std::string_view markup, const std::vector<bool>* kept, Builders&... builders) {
  MarkupTokenizer tokens(Wrapped(markup));
  UnitWalker units;
  std::string layout;  // white space held back until the next token shows whether it stays
  bool holding = false;
  auto release = [&] {
    if (!holding) return;
    holding = false;
    const MarkupTokenizer::Token text{Kind::kText, {}, layout, {}};
    (builders.Take(text), ...);
  };
  for (;;) {
    const MarkupTokenizer::Token t = tokens.Next();
    if (t.kind == Kind::kEnd || t.kind == Kind::kMalformed) break;
    if (kept != nullptr) {
      const UnitWalker::Step step = units.Take(t);
      if (step.unit != UnitWalker::kNone && step.unit < kept->size() && !(*kept)[step.unit]) {
        holding = false;
        continue;
      }
      if (step.unit == UnitWalker::kNone && t.kind == Kind::kText && IsBlank(t.text)) {
        release();
        layout.assign(t.text);
        holding = true;
        continue;
      }
      release();
    }
    (builders.Take(t), ...);
  }
  release();
}

// The units to keep of a chosen description; none to drop when its markup
// names no language.
std::optional<std::vector<bool>> UnitsToKeep(const DescriptionChoice& choice) {
  if (!MayHoldTranslatedUnits(choice.markup)) return std::nullopt;
  return KeptUnits(choice);
}

MarkupText ReadMarkupKeeping(std::string_view markup, const std::vector<bool>* kept) {
  if (markup.empty()) return {};
  PlainTextBuilder plain(markup.size());
  ParagraphBuilder paragraphs;
  ReadTokens(markup, kept, plain, paragraphs);
  return {plain.Finish(), paragraphs.Finish()};
}

std::string StripMarkupKeeping(std::string_view markup, const std::vector<bool>* kept) {
  if (markup.empty()) return {};
  PlainTextBuilder plain(markup.size());
  ReadTokens(markup, kept, plain);
  return plain.Finish();
}

}  // namespace

std::string StripMarkup(std::string_view markup) { return StripMarkupKeeping(markup, nullptr); }

std::vector<std::string> paragraphsFromMarkup(std::string_view markup) {
  if (markup.empty()) return {};
  ParagraphBuilder paragraphs;
  ReadTokens(markup, nullptr, paragraphs);
  return paragraphs.Finish();
}

MarkupText ReadMarkup(std::string_view markup) { return ReadMarkupKeeping(markup, nullptr); }

std::string StripMarkup(const DescriptionChoice& choice) {
  const auto kept = UnitsToKeep(choice);
  return StripMarkupKeeping(choice.markup, kept ? &*kept : nullptr);
}

MarkupText ReadMarkup(const DescriptionChoice& choice) {
  const auto kept = UnitsToKeep(choice);
  return ReadMarkupKeeping(choice.markup, kept ? &*kept : nullptr);
}

std::string normalizeParagraph(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool space_pending = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80 && c != '\n') {  // the common case, without decoding
      if (IsAsciiSpace(c)) {
        space_pending = true;
      } else {
        if (space_pending && !out.empty()) out.push_back(' ');
        space_pending = false;
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const base::DecodedRune d = base::DecodeRune(text, i);
    if (d.rune == '\n' && text.substr(i + 1).starts_with(kBullet)) {
      out.push_back('\n');
      space_pending = false;
    } else if (base::IsSpace(d.rune)) {
      space_pending = true;
    } else {
      if (space_pending && !out.empty()) out.push_back(' ');
      space_pending = false;
      out.append(text.substr(i, d.width));
    }
    i += d.width;
  }
  TrimInPlace(out);
  return out;
}

SummarySplit SplitSummary(std::string_view markup, std::size_t max_bytes) {
  std::string text = StripMarkup(markup);
  if (text.empty()) return {};
  SummarySplit split = SplitPlainSummary(text, max_bytes);
  split.Text = std::move(text);
  return split;
}

SummarySplit SplitPlainSummary(std::string_view text, std::size_t max_bytes) {
  if (text.empty()) return {};
  std::string_view first = text;
  if (const std::size_t blank = text.find("\n\n"); blank != std::string_view::npos) {
    first = text.substr(0, blank);
  } else if (const std::size_t lf = text.find('\n'); lf != std::string_view::npos) {
    first = text.substr(0, lf);
  }
  first = TrimSpace(first);
  std::string summary(first);
  if (max_bytes > 0 && first.size() > max_bytes) {
    const std::size_t space = first.substr(0, max_bytes).rfind(' ');
    std::string_view cut;
    if (space != std::string_view::npos && space > max_bytes / 2) {
      cut = first.substr(0, space);
    } else {
      cut = base::CutAtCharBoundary(first, max_bytes);
    }
    while (!cut.empty() && std::string_view(" \t,.;:").find(cut.back()) != std::string_view::npos) {
      cut.remove_suffix(1);
    }
    summary = std::string(cut);
    summary += kEllipsis;
  }
  return {std::move(summary), std::string(text)};
}

}  // namespace appstream
