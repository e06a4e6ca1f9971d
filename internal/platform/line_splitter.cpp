/*
 * Cuts chunks into lines as they arrive and hands each to the handler from within Feed or Finish.
 * A line lying whole in one chunk goes out as a view of that chunk. One that spans chunks is
 * gathered in pending_ first.
 */
#include "internal/platform/line_splitter.h"

#include <utility>

namespace platform {

LineSplitter::LineSplitter(std::size_t max_line_bytes, LineHandler on_line)
    : max_line_bytes_(max_line_bytes), on_line_(std::move(on_line)) {}

void LineSplitter::Feed(std::string_view chunk) {
  while (!overflowed_ && !chunk.empty()) {
    const std::size_t newline = chunk.find('\n');
    const std::string_view piece = chunk.substr(0, newline);
    // A carriage return counts towards the limit: at 4, "abcd\r\n" is 5 bytes and overflows.
    if (pending_.size() + piece.size() > max_line_bytes_) {
      overflowed_ = true;
      pending_.clear();
      pending_.shrink_to_fit();
      return;
    }
    if (newline == std::string_view::npos) {
      pending_.append(piece);
      return;
    }
    if (pending_.empty()) {
      Emit(piece);
    } else {
      pending_.append(piece);
      Emit(pending_);
      pending_.clear();
    }
    chunk.remove_prefix(newline + 1);
  }
}

void LineSplitter::Finish() {
  if (overflowed_ || pending_.empty()) return;
  std::string last = std::move(pending_);
  pending_.clear();
  Emit(last);
}

void LineSplitter::Emit(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (on_line_) on_line_(line);
}

}  // namespace platform
