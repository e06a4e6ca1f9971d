// A strict, non-validating reader of small XML fragments: the description
// markup of a component. It decodes only the predefined entities and
// character references and stops at the first malformed token.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace appstream {

class MarkupTokenizer {
 public:
  enum class Kind { kStartTag, kEndTag, kText, kEnd, kMalformed };
  struct Token {
    Kind kind;
    std::string_view name;  // local name of a tag
    std::string_view text;  // decoded character data; valid until the next call
    std::string_view lang;  // a start tag's "lang" attribute ("xml:lang"), decoded; valid until the next call
  };

  explicit MarkupTokenizer(std::string_view input) : in_(input) {}

  Token Next();

 private:
  Token ReadText();
  Token ReadCData();
  Token ReadTag();
  Token ReadEndTag();
  bool SkipComment();
  bool SkipProcessingInstruction();
  bool SkipDirective();
  bool ReadName(std::string_view& name);
  bool ReadAttributeValue(std::string* out);
  bool AppendReference(std::string* out);
  void SkipSpace();
  Token Malformed();

  std::string_view in_;
  std::size_t pos_ = 0;
  // Names of the open elements. Description markup nests a few levels, so
  // the first ones live inline and only deeper ones are allocated.
  class NameStack {
   public:
    bool empty() const { return size_ == 0; }
    std::string_view back() const { return size_ <= kInline ? inline_[size_ - 1] : more_.back(); }
    void push_back(std::string_view name) {
      if (size_ < kInline) {
        inline_[size_] = name;
      } else {
        more_.push_back(name);
      }
      ++size_;
    }
    void pop_back() {
      if (size_ > kInline) more_.pop_back();
      --size_;
    }

   private:
    static constexpr std::size_t kInline = 8;
    std::string_view inline_[kInline];
    std::vector<std::string_view> more_;
    std::size_t size_ = 0;
  };
  NameStack open_;
  std::string text_;
  std::string lang_;
  bool failed_ = false;
  bool close_empty_tag_ = false;  // <br/> still owes its end tag
};

}  // namespace appstream
