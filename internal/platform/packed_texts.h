// Many small texts and numbers packed one after the other in one buffer, each
// text after its length: they cost about their own bytes, where a string each
// would cost some tens of bytes more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// A number in 7-bit groups, low first, the high bit of a group marking one more.
void AppendPackedNumber(std::string& out, std::uint64_t number);
// The number at `at`, moving `at` past it.
std::uint64_t ReadPackedNumber(std::string_view packed, std::size_t& at);

// The bytes AppendPackedText writes for a text of `length` bytes.
std::size_t PackedTextSize(std::size_t length);
void AppendPackedText(std::string& out, std::string_view text);
// The text at `at`, moving `at` past it.
std::string_view ReadPackedText(std::string_view packed, std::size_t& at);

}  // namespace platform
