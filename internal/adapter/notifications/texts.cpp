/*
 * Turns lists of updates and the operating-system status into the wording of desktop notices. The
 * functions keep no state, so a result depends on the arguments alone. Backends, names and
 * versions pass through EscapeMarkup once on their way into a body, while the tags and line breaks
 * around them are added as they are. Summaries hold only fixed words and a count, so nothing in
 * them is escaped.
 */
#include "internal/adapter/notifications/texts.h"

#include <map>

namespace notifications {

namespace {

constexpr std::size_t kNamesPerBackend = 3;

}  // namespace

std::string EscapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input never sees its own output, so the "&" of an added entity is not
  // escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string UpdatesSummary(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " update available" : " updates available");
}

std::string FormatBody(const std::vector<storeapi::UpdateInfo>& updates) {
  std::vector<storeapi::Backend> order;
  std::map<storeapi::Backend, std::vector<const storeapi::UpdateInfo*>> groups;
  for (const storeapi::UpdateInfo& u : updates) {
    auto& group = groups[u.Backend];
    // An empty group means the backend has just been met. The map sorts its keys, so the order of
    // appearance is kept separately.
    if (group.empty()) order.push_back(u.Backend);
    group.push_back(&u);
  }
  std::string body;
  for (const storeapi::Backend& backend : order) {
    const auto& group = groups[backend];
    body += "\n<b>" + EscapeMarkup(backend) + "</b>: " + std::to_string(group.size());
    for (std::size_t i = 0; i < group.size(); ++i) {
      // With five updates, entries 0 to 2 are listed and entry 3 becomes "…and 2 more"; with
      // exactly three the loop ends first.
      if (i == kNamesPerBackend) {
        body += "\n  \u2026and " + std::to_string(group.size() - kNamesPerBackend) + " more";
        break;
      }
      body += "\n  \u2022 " + EscapeMarkup(group[i]->Name);
      if (!group[i]->NewVersion.empty()) body += " \u2192 " + EscapeMarkup(group[i]->NewVersion);
    }
  }
  return body;
}

Texts OSTexts(const storeapi::OSStatus& status) {
  // A staged update comes first, even when another one is available.
  if (status.Staged) {
    const std::string& version = status.Staged->Version;
    return {"System update ready", version.empty()
                                       ? "Restart to finish updating quillmoorOS."
                                       : "Restart to finish updating quillmoorOS to " + EscapeMarkup(version) + "."};
  }
  if (status.UpdateAvailable) {
    const std::string& version = status.AvailableVersion;
    return {"System update available", version.empty() ? "A new version of quillmoorOS is available."
                                                       : "quillmoorOS " + EscapeMarkup(version) + " is available."};
  }
  return {};
}

}  // namespace notifications
