/*
 * Trims, compares and splits UTF-8 text held in string views. The functions that return a view
 * point into the caller's bytes, which must therefore outlive the result. Trimming and comparing
 * handle ASCII bytes directly and decode a rune only when a byte of 0x80 or more turns up.
 */
#include "internal/adapter/appstream/text.h"

#include <unicode/uchar.h>

#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"

namespace appstream {
namespace {

bool IsAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The rune that ends at s[end-1], with its width.
base::DecodedRune LastRune(std::string_view s, std::size_t end) {
  // Steps back over continuation bytes (10xxxxxx), at most to four bytes before end; end must be
  // at least 1.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  base::DecodedRune d = base::DecodeRune(s, start);
  // The rune has to stop exactly at end. For the bytes C3 A9 80 with end 3, the walk reaches C3,
  // whose rune is 2 wide, so the stray 80 counts as an error of width 1.
  if (start + d.width != end) return {base::kRuneError, 1};
  return d;
}

char32_t Fold(char32_t r) { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT)); }

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto c = static_cast<unsigned char>(s[begin]);
    if (c < 0x80) {
      if (!IsAsciiSpace(c)) break;
      ++begin;
      continue;
    }
    const base::DecodedRune d = base::DecodeRune(s, begin);
    if (!base::IsSpace(d.rune) || (d.rune == base::kRuneError && d.width == 1)) break;
    begin += d.width;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const auto c = static_cast<unsigned char>(s[end - 1]);
    if (c < 0x80) {
      if (!IsAsciiSpace(c)) break;
      --end;
      continue;
    }
    const base::DecodedRune d = LastRune(s, end);
    if (!base::IsSpace(d.rune) || (d.rune == base::kRuneError && d.width == 1)) break;
    end -= d.width;
  }
  return s.substr(begin, end - begin);
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (ca < 0x80 && cb < 0x80) {
      const auto la = (ca >= 'A' && ca <= 'Z') ? ca + 32 : ca;
      const auto lb = (cb >= 'A' && cb <= 'Z') ? cb + 32 : cb;
      if (la != lb) return false;
      ++i, ++j;
      continue;
    }
    const base::DecodedRune ra = base::DecodeRune(a, i);
    const base::DecodedRune rb = base::DecodeRune(b, j);
    // Reached when either side is not ASCII, so "k" can match the Kelvin sign U+212A. Those take 1
    // and 3 bytes, hence the separate indexes.
    if (ra.rune != rb.rune && Fold(ra.rune) != Fold(rb.rune)) return false;
    i += ra.width;
    j += rb.width;
  }
  // A leftover on either side means one text is only a prefix of the other.
  return i == a.size() && j == b.size();
}

std::string_view LocalName(std::string_view name) {
  const std::size_t colon = name.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) return name;
  if (name.find(':', colon + 1) != std::string_view::npos) return name;
  return name.substr(colon + 1);
}

std::string_view TrimSuffixOnce(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

}  // namespace appstream
