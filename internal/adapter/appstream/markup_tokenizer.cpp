/*
 * Cuts an XML fragment held in a string view into start tags, end tags and runs of text, one token
 * per call of Next(). Next() looks at the bytes at pos_ and passes control to the reader for that
 * construct, while comments, directives and processing instructions are stepped over without a
 * token. The full names of the open elements wait in open_, so an end tag must match the innermost
 * one. Names in tokens point into the input, but text and lang point into buffers that later calls
 * overwrite. Once failed_ is set, further calls yield only kMalformed.
 */
#include "internal/adapter/appstream/markup_tokenizer.h"

#include <array>

#include "internal/adapter/appstream/text.h"
#include "pkg/base/utf8.h"

namespace appstream {
namespace {

// Leaves out the surrogates, U+FFFE, U+FFFF and the other control characters, so a reference such
// as "&#0;" is refused.
bool IsXmlChar(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// Bytes from 0x80 up count as name bytes without being decoded, so names in other scripts pass
// whole.
bool IsNameStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}

bool IsNameChar(unsigned char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-'; }

bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes of character data that need a closer look: markup, references, line
// ends to normalise, control characters and the start of multi-byte characters.
constexpr std::array<bool, 256> kNotPlainTextByte = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = c != '\t' && c != '\n';
  for (int c = 0x80; c < 0x100; ++c) t[c] = true;
  // ']' is marked only because "]]>" may not stand in character data; ReadText() lets a lone one
  // through.
  t['<'] = t['&'] = t['\r'] = t[']'] = true;
  return t;
}();

}  // namespace

MarkupTokenizer::Token MarkupTokenizer::Malformed() {
  failed_ = true;
  return {Kind::kMalformed, {}, {}, {}};
}

MarkupTokenizer::Token MarkupTokenizer::Next() {
  if (failed_) return {Kind::kMalformed, {}, {}, {}};
  // The call before returned the start tag of an element like <br/> and left its name on open_.
  // Popping it here gives the caller a balanced pair, so it need not know the short form.
  if (close_empty_tag_) {
    close_empty_tag_ = false;
    const std::string_view name = open_.back();
    open_.pop_back();
    return {Kind::kEndTag, LocalName(name), {}, {}};
  }
  for (;;) {
    if (pos_ >= in_.size()) {
      if (!open_.empty()) return Malformed();  // unexpected end inside an element
      return {Kind::kEnd, {}, {}, {}};
    }
    if (in_[pos_] != '<') return ReadText();
    const std::string_view rest = in_.substr(pos_);
    if (rest.starts_with("</")) return ReadEndTag();
    // "<!--" and "<![CDATA[" have to be tested before the bare "<!", which matches both of them
    // too.
    if (rest.starts_with("<!--")) {
      if (!SkipComment()) return Malformed();
      continue;
    }
    if (rest.starts_with("<![CDATA[")) return ReadCData();
    if (rest.starts_with("<!")) {
      if (!SkipDirective()) return Malformed();
      continue;
    }
    if (rest.starts_with("<?")) {
      if (!SkipProcessingInstruction()) return Malformed();
      continue;
    }
    return ReadTag();
  }
}

// Copies plain bytes in whole runs and stops at '<' or at the end of the input. The runs are
// joined in text_ with decoded references and normalised line ends.
MarkupTokenizer::Token MarkupTokenizer::ReadText() {
  text_.clear();
  std::size_t span = pos_;  // start of the bytes not yet copied
  auto flush = [&] { text_.append(in_.data() + span, pos_ - span); };
  // Sets failed_ but may still return text: "ab&x;" gives the text "ab" first and kMalformed on
  // the next call.
  auto fail = [&]() -> Token {
    flush();
    failed_ = true;
    // The text before the fault still counts; the fault ends the reading after it.
    if (text_.empty()) return {Kind::kMalformed, {}, {}, {}};
    return {Kind::kText, {}, text_, {}};
  };
  while (pos_ < in_.size()) {
    const auto c = static_cast<unsigned char>(in_[pos_]);
    if (!kNotPlainTextByte[c]) {
      ++pos_;
      continue;
    }
    if (c == '<') break;
    if (c == '&') {
      // For "a&amp;b" this stores "a", AppendReference() adds "&" and moves pos_ past the
      // semicolon, and the span starts again at "b". On failure pos_ has not moved, so the flush
      // in fail() adds nothing twice.
      flush();
      span = pos_;
      if (!AppendReference(&text_)) return fail();
      span = pos_;
      continue;
    }
    if (c == '\r') {
      flush();
      span = pos_;
      text_.push_back('\n');
      ++pos_;
      // "\r\n" and a lone '\r' both become a single '\n'.
      if (pos_ < in_.size() && in_[pos_] == '\n') ++pos_;
      span = pos_;
      continue;
    }
    if (c == ']' && in_.substr(pos_).starts_with("]]>")) return fail();
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n') return fail();
      ++pos_;
      continue;
    }
    const base::DecodedRune d = base::DecodeRune(in_, pos_);
    // kRuneError counts as bad encoding only with a width of 1; the same rune written out in more
    // bytes is judged by IsXmlChar() like the rest.
    if ((d.rune == base::kRuneError && d.width == 1) || !IsXmlChar(d.rune)) return fail();
    pos_ += d.width;
  }
  flush();
  return {Kind::kText, {}, text_, {}};
}

// References are not decoded in here, so "&amp;" stays five characters; only line ends are
// normalised. An empty section still yields a text token, with empty text.
MarkupTokenizer::Token MarkupTokenizer::ReadCData() {
  const std::size_t begin = pos_ + 9;
  const std::size_t end = in_.find("]]>", begin);
  if (end == std::string_view::npos) return Malformed();
  text_.clear();
  for (std::size_t i = begin; i < end; ++i) {
    if (in_[i] == '\r') {
      text_.push_back('\n');
      if (i + 1 < end && in_[i + 1] == '\n') ++i;
    } else {
      text_.push_back(in_[i]);
    }
  }
  pos_ = end + 3;
  return {Kind::kText, {}, text_, {}};
}

// Checks the syntax of each attribute but stores only the value of "lang". The name is pushed for
// both forms of the tag; after "/>" the next call of Next() pops it.
MarkupTokenizer::Token MarkupTokenizer::ReadTag() {
  ++pos_;  // '<'
  std::string_view name;
  if (!ReadName(name)) return Malformed();
  lang_.clear();
  for (;;) {
    SkipSpace();
    if (pos_ >= in_.size()) return Malformed();
    const char c = in_[pos_];
    if (c == '/') {
      if (pos_ + 1 >= in_.size() || in_[pos_ + 1] != '>') return Malformed();
      pos_ += 2;
      close_empty_tag_ = true;
      break;
    }
    if (c == '>') {
      ++pos_;
      break;
    }
    std::string_view attribute;
    if (!ReadName(attribute)) return Malformed();
    SkipSpace();
    if (pos_ >= in_.size() || in_[pos_] != '=') return Malformed();
    ++pos_;
    SkipSpace();
    const bool is_lang = LocalName(attribute) == "lang";
    if (is_lang) lang_.clear();  // the last one written counts
    if (!ReadAttributeValue(is_lang ? &lang_ : nullptr)) return Malformed();
  }
  open_.push_back(name);
  return {Kind::kStartTag, LocalName(name), {}, lang_};
}

MarkupTokenizer::Token MarkupTokenizer::ReadEndTag() {
  pos_ += 2;  // "</"
  std::string_view name;
  if (!ReadName(name)) return Malformed();
  SkipSpace();
  if (pos_ >= in_.size() || in_[pos_] != '>') return Malformed();
  ++pos_;
  // Compares names with their prefix, so "</b:p>" does not close "<a:p>" although both have the
  // local name "p".
  if (open_.empty() || open_.back() != name) return Malformed();
  open_.pop_back();
  return {Kind::kEndTag, LocalName(name), {}, {}};
}

bool MarkupTokenizer::SkipComment() {
  // Searching after the four opening characters keeps "<!-->" from closing itself. The first "--"
  // must be followed by '>', so "<!-- a -- b -->" is malformed.
  const std::size_t dashes = in_.find("--", pos_ + 4);
  if (dashes == std::string_view::npos || dashes + 2 >= in_.size() || in_[dashes + 2] != '>') return false;
  pos_ = dashes + 3;
  return true;
}

bool MarkupTokenizer::SkipProcessingInstruction() {
  const std::size_t end = in_.find("?>", pos_ + 2);
  if (end == std::string_view::npos) return false;
  pos_ = end + 2;
  return true;
}

// Finds the '>' that ends the directive by counting nested '<' outside quotes. In <!DOCTYPE a
// [<!ENTITY b "c>">]> the quoted '>' is ignored, the inner declaration takes depth to 1 and back
// to 0, and the last '>' ends it.
bool MarkupTokenizer::SkipDirective() {
  int depth = 0;
  char quote = 0;
  for (std::size_t i = pos_ + 2; i < in_.size(); ++i) {
    const char c = in_[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth == 0) {
        pos_ = i + 1;
        return true;
      }
      --depth;
    }
  }
  return false;
}

bool MarkupTokenizer::ReadName(std::string_view& name) {
  const std::size_t begin = pos_;
  if (pos_ >= in_.size() || !IsNameStart(static_cast<unsigned char>(in_[pos_]))) return false;
  while (pos_ < in_.size() && IsNameChar(static_cast<unsigned char>(in_[pos_]))) ++pos_;
  name = in_.substr(begin, pos_ - begin);
  return true;
}

// Expects pos_ on the opening quote and leaves it after the closing one. A null out checks the
// value without storing it.
bool MarkupTokenizer::ReadAttributeValue(std::string* out) {
  if (pos_ >= in_.size() || (in_[pos_] != '"' && in_[pos_] != '\'')) return false;
  const char quote = in_[pos_++];
  while (pos_ < in_.size() && in_[pos_] != quote) {
    if (in_[pos_] == '<') return false;
    if (in_[pos_] == '&') {
      if (!AppendReference(out)) return false;
      continue;
    }
    if (out != nullptr) out->push_back(in_[pos_]);
    ++pos_;
  }
  if (pos_ >= in_.size()) return false;
  ++pos_;
  return true;
}

// Decodes the reference at pos_ ("&amp;", "&#233;", "&#xE9;") into out.
bool MarkupTokenizer::AppendReference(std::string* out) {
  const std::size_t semi = in_.find(';', pos_ + 1);
  if (semi == std::string_view::npos) return false;
  const std::string_view ref = in_.substr(pos_ + 1, semi - pos_ - 1);
  char32_t r = 0;
  if (ref.size() >= 2 && ref[0] == '#') {
    const bool hex = ref[1] == 'x';
    const std::string_view digits = ref.substr(hex ? 2 : 1);
    // Eight digits at most keep r from overflowing: eight hex digits just fill 32 bits. For
    // "&#xE9;" the loop computes 14 * 16 + 9 = 233.
    if (digits.empty() || digits.size() > 8) return false;
    for (const char d : digits) {
      int v;
      if (d >= '0' && d <= '9') {
        v = d - '0';
      } else if (hex && d >= 'a' && d <= 'f') {
        v = d - 'a' + 10;
      } else if (hex && d >= 'A' && d <= 'F') {
        v = d - 'A' + 10;
      } else {
        return false;
      }
      r = r * (hex ? 16 : 10) + static_cast<char32_t>(v);
    }
    if (!IsXmlChar(r)) return false;
  } else if (ref == "lt") {
    r = '<';
  } else if (ref == "gt") {
    r = '>';
  } else if (ref == "amp") {
    r = '&';
  } else if (ref == "apos") {
    r = '\'';
  } else if (ref == "quot") {
    r = '"';
  } else {
    return false;  // HTML entities such as &nbsp; are not XML
  }
  if (out != nullptr) base::AppendRune(*out, r);
  // pos_ moves only on success, which ReadText() relies on when it reports a fault.
  pos_ = semi + 1;
  return true;
}

void MarkupTokenizer::SkipSpace() {
  while (pos_ < in_.size() && IsSpaceByte(in_[pos_])) ++pos_;
}

}  // namespace appstream
