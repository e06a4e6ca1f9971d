// Description markup (<p>, <ul>/<ol>, <li>, <em>, <code>) to plain text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/adapter/appstream/description_language.h"

namespace appstream {

// Plain text of description markup: all character data, a line feed after
// each paragraph and list item, trimmed. Malformed markup (an undefined entity
// such as &nbsp;, a stray end tag) keeps the text gathered before the fault.
std::string StripMarkup(std::string_view markup);

// The paragraphs of description markup with runs of white space collapsed;
// a list becomes one paragraph of "• " lines.
std::vector<std::string> paragraphsFromMarkup(std::string_view markup);

// The plain text and the paragraphs of one markup fragment, read in one pass.
struct MarkupText {
  std::string Plain;                    // as StripMarkup gives it
  std::vector<std::string> Paragraphs;  // as paragraphsFromMarkup gives them
  bool operator==(const MarkupText&) const = default;
};
MarkupText ReadMarkup(std::string_view markup);

// The same of a chosen description, without the paragraphs and list items
// its language drops (see description_language.h).
std::string StripMarkup(const DescriptionChoice& choice);
MarkupText ReadMarkup(const DescriptionChoice& choice);

// A paragraph with runs of white space as single spaces and its bullet lines
// kept on lines of their own.
std::string normalizeParagraph(std::string_view text);

struct SummarySplit {
  std::string Summary;  // first paragraph, shortened to the maximum with "…"
  std::string Text;     // the whole plain text
  bool operator==(const SummarySplit&) const = default;
};

// A short summary cut from description markup, and its whole plain text.
SummarySplit SplitSummary(std::string_view markup, std::size_t max_bytes);

// The same split of a text that is already plain and trimmed.
SummarySplit SplitPlainSummary(std::string_view text, std::size_t max_bytes);

}  // namespace appstream
