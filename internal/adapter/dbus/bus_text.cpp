#include "internal/adapter/dbus/bus_text.h"

#include "pkg/base/utf8.h"

namespace dbus {

namespace {

// The code points sd-bus's UTF-8 check turns down besides malformed bytes:
// NUL and the Unicode noncharacters.
bool Refused(char32_t r) {
  return r == 0 || (r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE;
}

}  // namespace

std::string BusText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const base::DecodedRune d = base::DecodeRune(text, i);
    const bool malformed = d.rune == base::kRuneError && d.width == 1;
    if (malformed || Refused(d.rune)) {
      base::AppendRune(out, base::kRuneError);
    } else {
      out.append(text.substr(i, d.width));
    }
    i += d.width;
  }
  return out;
}

}  // namespace dbus
