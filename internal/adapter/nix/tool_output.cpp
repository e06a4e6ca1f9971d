#include "internal/adapter/nix/tool_output.h"

#include <re2/re2.h>

#include <set>

#include "pkg/base/text.h"
#include "pkg/base/utf8.h"
#include "pkg/storeapi/records.h"

namespace nix {

namespace {

constexpr std::size_t kSummaryBytes = 400;
constexpr std::string_view kErrorPrefix = "error:";

// Compiled once, before any adapter exists; RE2 objects are safe to share.
struct LicensePatterns {
  RE2 gate{"(?m)acceptLicense"};
  RE2 accept_setting{R"((?m)^\s*([A-Za-z0-9_][A-Za-z0-9_\-]*)\.acceptLicense\s*=\s*true)"};
  RE2 package_quote{R"(package '([A-Za-z0-9_][A-Za-z0-9_\-]*))"};
  RE2 android_sdk{R"(android_sdk\.accept_license|NIXPKGS_ACCEPT_ANDROID_SDK_LICENSE)"};
};

const LicensePatterns& Patterns() {
  static const LicensePatterns patterns;
  return patterns;
}

// The first group of every match of `pattern` in `text`. Each search starts
// where the last match ended but sees the whole text, so "^" still means the
// start of a line and not the end of the previous match.
std::vector<std::string> AllMatches(const RE2& pattern, std::string_view text) {
  std::vector<std::string> found;
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match[2];
  std::size_t pos = 0;
  while (pos < input.size() && pattern.Match(input, pos, input.size(), RE2::UNANCHORED, match, 2)) {
    found.emplace_back(match[1].data(), match[1].size());
    const auto end = static_cast<std::size_t>(match[0].data() + match[0].size() - input.data());
    pos = end > pos ? end : pos + 1;
  }
  return found;
}

bool Contains(const RE2& pattern, std::string_view text) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

bool StartsWithDigit(std::string_view s) { return !s.empty() && s[0] >= '0' && s[0] <= '9'; }

}  // namespace

void OutputTail::Add(std::string_view line) {
  lines_.emplace_back(line);
  bytes_ += line.size() + 1;
  while (bytes_ > kMaxBytes && lines_.size() > 1) {
    bytes_ -= lines_.front().size() + 1;
    lines_.pop_front();
  }
}

std::string OutputTail::Text() const {
  std::string text;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines_[i];
  }
  return text;
}

std::vector<std::string> parseLicenseError(std::string_view text) {
  const LicensePatterns& p = Patterns();
  std::set<std::string> names;
  if (Contains(p.gate, text)) {
    for (std::string& name : AllMatches(p.accept_setting, text)) names.insert(std::move(name));
    if (names.empty()) {
      for (const std::string& name : AllMatches(p.package_quote, text)) names.insert(stripVersionSuffix(name));
    }
  }
  if (Contains(p.android_sdk, text)) names.insert("android_sdk");
  return {names.begin(), names.end()};
}

std::string stripVersionSuffix(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t dash; (dash = name.find('-', start)) != std::string_view::npos; start = dash + 1) {
    parts.push_back(name.substr(start, dash - start));
  }
  parts.push_back(name.substr(start));
  while (parts.size() > 1 && (parts.back().empty() || StartsWithDigit(parts.back()))) parts.pop_back();
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += '-';
    joined += parts[i];
  }
  return joined;
}

std::string nixErrorSummary(std::string_view output) {
  const std::vector<std::string_view> lines = SplitLines(output);
  std::vector<std::string_view> picked;
  for (std::string_view line : lines) {
    std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.size() > kErrorPrefix.size() && trimmed.starts_with(kErrorPrefix)) {
      picked.push_back(base::TrimSpace(trimmed.substr(kErrorPrefix.size())));
    }
  }
  if (picked.empty()) {
    for (auto it = lines.rbegin(); it != lines.rend() && picked.size() < 3; ++it) {
      std::string_view trimmed = base::TrimSpace(*it);
      if (!trimmed.empty()) picked.insert(picked.begin(), trimmed);
    }
  }
  std::string summary;
  for (std::size_t i = 0; i < picked.size(); ++i) {
    if (i > 0) summary += "; ";
    summary += picked[i];
  }
  summary = std::string(base::TrimSpace(summary));
  if (summary.size() > kSummaryBytes) summary = std::string(base::CutAtCharBoundary(summary, kSummaryBytes)) + "\u2026";
  return summary;
}

base::Error wrapIfLicense(const base::Error& err, std::string_view output) {
  std::vector<std::string> names = parseLicenseError(output);
  if (names.empty()) return err;
  return storeapi::LicenseAcceptanceError{storeapi::kBackendNix, std::move(names)}.ToError();
}

}  // namespace nix
