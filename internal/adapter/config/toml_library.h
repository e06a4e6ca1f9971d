// The TOML library as every file here includes it (never <toml++/toml.h>
// directly): its own assertions and unreachable branches throw instead of
// aborting or, in a release build, running on into undefined behaviour.
//
// Some malformed text still trips the library's parser checks. Here a failed
// check throws `LibraryFault` in every build. The parser's functions are the
// ones the library also builds to throw its own parse errors from, so
// unwinding out of them frees everything it holds, and ParseWithLibrary turns
// the fault into a parse error before it leaves this module (exceptions are
// off only for the library's own error reporting, not for the compiler).
//
// A check inside one of the library's non-throwing helpers still ends the
// process (std::terminate, never undefined behaviour); the one such branch
// that text can reach, in its table of non-ASCII white space, and the deep
// recursion of very long keys are kept away by the guard (toml_guard.h),
// which reads every text first.
#pragma once

#include <string_view>

#include "pkg/base/error.h"

namespace config::toml_hook {

struct LibraryFault {};

[[noreturn]] void Fail();

}  // namespace config::toml_hook

#include <toml++/impl/preprocessor.h>

#undef TOML_ASSERT
#undef TOML_ASSERT_ASSUME
#undef TOML_UNREACHABLE
#define TOML_ASSERT(expr) ((expr) ? static_cast<void>(0) : ::config::toml_hook::Fail())
#define TOML_ASSERT_ASSUME(expr) TOML_ASSERT(expr)
#define TOML_UNREACHABLE ::config::toml_hook::Fail()

#include <toml++/toml.h>

namespace config {

// The document in `text` as the library reads it, without the guard; a
// syntax error names its line and column, and a failed check of the
// library's own is a parse error too.
base::Result<toml::table> ParseWithLibrary(std::string_view text);

}  // namespace config
