// Making sense of a failed `nix` command's output: the licences it asks to be
// accepted, and a short summary of its errors.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace nix {

// The last lines of a command's output: at most 32768 bytes, each line
// counted with one byte for its end, but always at least the last line.
class OutputTail {
 public:
  static constexpr std::size_t kMaxBytes = 32768;

  void Add(std::string_view line);
  // The kept lines joined with "\n".
  std::string Text() const;
  std::size_t LineCount() const { return lines_.size(); }

 private:
  std::deque<std::string> lines_;
  std::size_t bytes_ = 0;
};

// The packages whose licences the output asks to be accepted, each once,
// sorted; empty when it asks for none. Runs in time linear in the text.
std::vector<std::string> parseLicenseError(std::string_view text);

// "foo-bar-1.2.3" gives "foo-bar"; a last part that starts with a letter stays.
std::string stripVersionSuffix(std::string_view name);

// The "error:" lines of the output joined by "; ", or without any, its last
// three non-empty lines; cut to 400 bytes on a character boundary with "…".
std::string nixErrorSummary(std::string_view output);

// The failure as a licence-acceptance error when the output names licences to
// accept, else the failure unchanged.
base::Error wrapIfLicense(const base::Error& err, std::string_view output);

}  // namespace nix
