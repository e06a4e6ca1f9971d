#include "pkg/storeapi/flatpakref.h"

#include <unicode/uchar.h>

#include <optional>
#include <vector>

#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"

namespace storeapi {

namespace {

// Longest line accepted, its line feed not counted (a carriage return is).
constexpr std::size_t kMaxLineBytes = 65535;

// The text without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const base::DecodedRune d = base::DecodeRune(s, i);
    const bool space = !(d.rune == base::kRuneError && d.width == 1) && base::IsSpace(d.rune);
    if (!space) {
      if (begin == s.size()) begin = i;
      end = i + d.width;
    }
    i += d.width;
  }
  return begin == s.size() ? std::string_view() : s.substr(begin, end - begin);
}

// Each character lower-cased by its simple Unicode mapping.
std::string ToLower(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const base::DecodedRune d = base::DecodeRune(s, i);
    base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    i += d.width;
  }
  return out;
}

// Equal under simple Unicode case folding.
bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const base::DecodedRune ra = base::DecodeRune(a, i);
    const base::DecodedRune rb = base::DecodeRune(b, j);
    if (u_foldCase(static_cast<UChar32>(ra.rune), U_FOLD_CASE_DEFAULT) !=
        u_foldCase(static_cast<UChar32>(rb.rune), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    i += ra.width;
    j += rb.width;
  }
  return i == a.size() && j == b.size();
}

// The lines of the text, split at line feeds with a carriage return before the
// line feed dropped; nothing when a line is longer than the limit.
std::optional<std::vector<std::string_view>> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    // The carriage return belongs to the line ending, so it does not count
    // towards the limit.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLineBytes) return std::nullopt;
    lines.push_back(line);
  }
  return lines;
}

void Assign(FlatpakRef& ref, std::string_view key, std::string_view value) {
  if (key == "name") {
    ref.Name = value;
  } else if (key == "title") {
    ref.Title = value;
  } else if (key == "branch") {
    ref.Branch = value;
  } else if (key == "url") {
    ref.URL = value;
  } else if (key == "suggestremotename") {
    ref.SuggestRemoteName = value;
  } else if (key == "isruntime") {
    ref.IsRuntime = EqualFold(value, "true");
  }
  // Every other key (key blocks, home pages, ...) is not needed here.
}

}  // namespace

base::Result<FlatpakRef> ParseFlatpakRef(std::string_view text) {
  const auto lines = SplitLines(text);
  if (!lines) return base::Fail(base::Wrap("read flatpakref", base::Error("line too long")));

  FlatpakRef ref;
  bool in_section = false;
  for (std::string_view raw : *lines) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.starts_with('#') || line.starts_with(';')) continue;
    if (line.starts_with('[') && line.ends_with(']')) {
      // The whole header is compared, so blanks inside the brackets do not match.
      in_section = EqualFold(line, "[Flatpak Ref]");
      continue;
    }
    if (!in_section) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    Assign(ref, ToLower(TrimSpace(line.substr(0, eq))), TrimSpace(line.substr(eq + 1)));
  }

  if (ref.Name.empty()) return base::Fail("not a valid flatpakref: missing [Flatpak Ref] Name");
  if (ref.Title.empty()) {
    ref.Title = ref.Name;
    const std::size_t dot = ref.Name.rfind('.');
    if (dot != std::string::npos && dot + 1 < ref.Name.size()) ref.Title = ref.Name.substr(dot + 1);
  }
  return ref;
}

}  // namespace storeapi
