// The environment handed to a child process.
#pragma once

#include <span>
#include <string>
#include <vector>

namespace platform {

// `inherited` followed by `additions` ("NAME=value" each). An addition
// replaces every inherited variable of the same name, and of two additions
// with one name the later wins. Additions without "=" are ignored.
std::vector<std::string> MergeEnvironment(std::span<const std::string> inherited,
                                          std::span<const std::string> additions);

// The daemon's own environment, as "NAME=value" texts.
std::vector<std::string> CurrentEnvironment();

}  // namespace platform
