// Texts that a D-Bus message can carry.
//
// sd-bus refuses a message whose text is not valid UTF-8 or holds a NUL, so
// such a text would cost the whole signal or reply (a tool's output line with
// a stray Latin-1 byte, for example). BusText keeps the text and replaces each
// byte that cannot travel with U+FFFD instead.
#pragma once

#include <string>
#include <string_view>

namespace dbus {

// `text` with every invalid UTF-8 byte, every NUL and every code point that
// sd-bus refuses replaced by U+FFFD; valid text comes back unchanged.
std::string BusText(std::string_view text);

}  // namespace dbus
