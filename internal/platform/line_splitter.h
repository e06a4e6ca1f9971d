// Splits a byte stream into lines for the child-process runner.
//
// A line ends at a line feed; one carriage return right before it is dropped,
// and a last line without a line feed still counts (its trailing carriage
// return is dropped too). A line is at most `max_line_bytes` long, counted
// without its line feed. The first longer line ends the splitting for good:
// neither it nor anything after it is handed out, while Feed keeps accepting
// (and dropping) input so the producer can be drained to its end.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace platform {

class LineSplitter {
 public:
  using LineHandler = std::function<void(std::string_view line)>;

  LineSplitter(std::size_t max_line_bytes, LineHandler on_line);

  void Feed(std::string_view chunk);
  // End of input: hands out a last line that had no line feed.
  void Finish();

  // True once a line over the limit was met.
  bool overflowed() const { return overflowed_; }

 private:
  void Emit(std::string_view line);

  std::size_t max_line_bytes_;
  LineHandler on_line_;
  std::string pending_;  // start of a line whose line feed has not come yet
  bool overflowed_ = false;
};

}  // namespace platform
