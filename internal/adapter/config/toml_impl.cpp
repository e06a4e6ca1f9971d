// The one translation unit that compiles the TOML library. The target defines
// TOML_HEADER_ONLY=0 and TOML_EXCEPTIONS=0 for every file that includes it.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
