/*
 * Trims, splits, folds and joins text, reading it as UTF-8 where white space or case depends on
 * it. A byte that does not decode is never taken for white space and is kept as it is. TrimSpace
 * and Fields return views into their argument, so its storage must outlive them; NonEmptyLines
 * builds on TrimSpace but returns copies.
 */
#include "pkg/base/text.h"

#include <unicode/uchar.h>

#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"

namespace base {

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b));
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    // Appending the decoded rune here would replace the bad byte with the encoding of kRuneError.
    if (d.rune == kRuneError && d.width == 1) {
      out.push_back(s[i]);
    } else {
      AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    }
    i += d.width;
  }
  return out;
}

namespace {

// Width of the white-space character that ends at s[end-1], or 0.
std::size_t TrailingSpaceWidth(std::string_view s, std::size_t end) {
  // Needs end > 0. Steps back over at most three continuation bytes to find where the last
  // character starts.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const DecodedRune d = DecodeRune(s, start);
  // The character must end exactly at end. For 'a' followed by a stray 0xA0, start falls on 'a'
  // with width 1, which is not 2, so nothing is trimmed.
  if (start + d.width != end) return 0;
  return IsSpace(d.rune) ? d.width : 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const DecodedRune d = DecodeRune(s, begin);
    if (!IsSpace(d.rune) || (d.rune == kRuneError && d.width == 1)) break;
    begin += d.width;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const std::size_t w = TrailingSpaceWidth(s, end);
    if (w == 0) break;
    end -= w;
  }
  return s.substr(begin, end - begin);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // npos means that no field is open; otherwise start is where the open field begins.
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s, i);
    const bool space = IsSpace(d.rune) && !(d.rune == kRuneError && d.width == 1);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += d.width;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::vector<std::string> NonEmptyLines(std::string_view output) {
  std::vector<std::string> lines;
  std::string_view rest = TrimSpace(output);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // Without a newline end is npos, and substr then takes all that is left. Trimming also removes
    // the '\r' of a "\r\n" ending.
    const std::string_view line = TrimSpace(rest.substr(0, end));
    if (!line.empty()) lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const std::string& part : parts) {
    // Tests the text written so far, not the position: "", "a", "", "b" with "," give "a,,b".
    if (!out.empty()) out += sep;
    out += part;
  }
  return out;
}

}  // namespace base
