// Runs work on a thread that nothing may end: whatever the work throws is
// handed to `failed` as text (for logging) instead of passing on.
#pragma once

#include <exception>
#include <string_view>
#include <utility>

namespace base {

template <typename Work, typename Failed>
void RunCatching(Work&& work, Failed&& failed) {
  try {
    std::forward<Work>(work)();
  } catch (const std::exception& e) {
    failed(std::string_view(e.what()));
  } catch (...) {
    failed(std::string_view("unknown exception"));
  }
}

}  // namespace base
