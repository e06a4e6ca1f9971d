// The one translation unit that compiles the TOML library, with the checks of
// toml_library.h turned into faults. The target defines TOML_HEADER_ONLY=0 and
// TOML_EXCEPTIONS=0 for every file that includes it.
#define TOML_IMPLEMENTATION
#include "internal/adapter/config/toml_library.h"

#include <sstream>

namespace config {

namespace toml_hook {

void Fail() { throw LibraryFault{}; }

}  // namespace toml_hook

base::Result<toml::table> ParseWithLibrary(std::string_view text) {
  try {
    toml::parse_result parsed = toml::parse(text, std::string_view{});
    if (parsed) return std::move(parsed).table();
    const toml::parse_error& error = parsed.error();
    std::ostringstream message;
    message << "line " << error.source().begin.line << ", column " << error.source().begin.column << ": "
            << error.description();
    return base::Fail(message.str());
  } catch (const toml_hook::LibraryFault&) {
    return base::Fail("malformed TOML that the parser cannot read");
  }
}

}  // namespace config
