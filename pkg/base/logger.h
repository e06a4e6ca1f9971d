// Structured logger: one text line per record on standard error,
//   time=<RFC 3339 with milliseconds> level=INFO msg="..." key=value ...
// Values are quoted only when they need it (empty, blanks, '=', '"', or
// characters that do not print), the way a key=value text handler does.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/base/error.h"

namespace base {

enum class LogLevel { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// One key-value attribute; the value is kept as its text form.
struct Attr {
  std::string key;
  std::string value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.Text()) {}
  Attr(std::string_view k, bool b) : key(k), value(b ? "true" : "false") {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Attr(std::string_view k, I n) : key(k), value(std::to_string(n)) {}
  Attr(std::string_view k, double d);
  // Durations print the way Go prints them ("1.5s", "24h0m0s").
  Attr(std::string_view k, std::chrono::nanoseconds d);
};

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Logs to standard error at or above `threshold`.
  explicit Logger(LogLevel threshold = LogLevel::kInfo);
  // Logs through `sink` (tests); each call receives one full line with its newline.
  Logger(LogLevel threshold, Sink sink);

  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(LogLevel::kDebug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(LogLevel::kInfo, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(LogLevel::kWarn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(LogLevel::kError, msg, attrs); }

  void Log(LogLevel level, std::string_view msg, std::initializer_list<Attr> attrs) const;
  bool Enabled(LogLevel level) const { return level >= threshold_; }

 private:
  LogLevel threshold_;
  Sink sink_;
};

// The record line without the time stamp's clock: exposed for tests.
std::string FormatLogLine(std::chrono::system_clock::time_point when, LogLevel level, std::string_view msg,
                          std::initializer_list<Attr> attrs);

// A logger that drops everything; for components built without one.
const Logger& DiscardLogger();

}  // namespace base
