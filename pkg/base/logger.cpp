/*
 * Turns a log call into one line of key=value text and hands it to a sink or to standard error.
 * Attribute values become text in the Attr constructors, before Log compares the level with the
 * threshold, so a dropped record still pays for them. A record that passes goes through
 * FormatLogLine, which sends the message, keys and values through AppendText for quoting. Log
 * takes no lock, so a sink used from several threads must do its own locking.
 */
#include "pkg/base/logger.h"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <absl/time/clock.h>
#include <absl/time/time.h>

#include "pkg/base/quote.h"
#include "pkg/base/timefmt.h"
#include "pkg/base/utf8.h"

namespace base {
namespace {

// A key=value text handler quotes a text that is empty or holds a blank, '=',
// '"', a control character or a character that is not printable.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    // The width is not looked at, so a well-formed kRuneError character forces quotes just as a
    // malformed byte does.
    if (d.rune == kRuneError || IsSpace(d.rune) || !IsPrint(d.rune)) return true;
    i += d.width;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "INFO";
}

// Go's strconv.FormatFloat(f, 'g', -1, 64): shortest digits, exponent form when
// the exponent is below -4 or at least 6 (the shortest form's precision).
std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the same double. 0.5
  // gives 5e-01, so exp is -1 and the fixed form 0.5 is returned; 1e6 gives exp 6 and stays 1e+06.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, end);
  const auto e = sci.find('e');
  const int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) {
    // Go writes at least two exponent digits: 1e+06, 1e-07.
    std::string mantissa = sci.substr(0, e);
    const char sign = exp < 0 ? '-' : '+';
    std::string digits = std::to_string(std::abs(exp));
    if (digits.size() < 2) digits = "0" + digits;
    return mantissa + "e" + sign + digits;
  }
  auto [fend, fec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fend);
}

}  // namespace

Attr::Attr(std::string_view k, double d) : key(k), value(FormatFloat(d)) {}
Attr::Attr(std::string_view k, std::chrono::nanoseconds d) : key(k), value(FormatDuration(d)) {}

std::string FormatLogLine(std::chrono::system_clock::time_point when, LogLevel level, std::string_view msg,
                          std::initializer_list<Attr> attrs) {
  std::string line = "time=";
  const absl::Time t = absl::FromChrono(when);
  std::string stamp = absl::FormatTime("%E4Y-%m-%dT%H:%M:%E3S%Ez", t, absl::LocalTimeZone());
  // The offset is six characters long. Any local zone that is at zero offset at that moment gets
  // the Z, not just UTC.
  if (stamp.ends_with("+00:00")) stamp.replace(stamp.size() - 6, 6, "Z");
  line += stamp;
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendText(line, msg);
  for (const Attr& a : attrs) {
    line.push_back(' ');
    AppendText(line, a.key);
    line.push_back('=');
    AppendText(line, a.value);
  }
  line.push_back('\n');
  return line;
}

Logger::Logger(LogLevel threshold) : threshold_(threshold) {}
Logger::Logger(LogLevel threshold, Sink sink) : threshold_(threshold), sink_(std::move(sink)) {}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  const std::string line = FormatLogLine(std::chrono::system_clock::now(), level, msg, attrs);
  // An empty sink_, as the one-argument constructor leaves it, selects standard error.
  if (sink_) {
    sink_(line);
    return;
  }
  // One write per record keeps lines from different threads whole.
  std::size_t off = 0;
  // A write may take only part of the line, so the loop goes on from the byte it reached; a failed
  // write drops the rest of the record.
  while (off < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

const Logger& DiscardLogger() {
  // Built once, on the first call. Error records pass this threshold and are still formatted
  // before the empty sink ignores them; lower levels stop at Enabled.
  static const Logger logger(LogLevel::kError, [](std::string_view) {});
  return logger;
}

}  // namespace base
