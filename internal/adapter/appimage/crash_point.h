// Named points between the steps of the operations that change installed
// apps, where a test can end the process to see that the next start puts
// every app back in a whole state. The daemons never set a hook: a point
// then costs one load.
#pragma once

#include <string_view>

namespace appimage {

// Called at each point with its name; a test's hook may end the process.
using CrashHook = void (*)(std::string_view point);

// Sets the hook of the process; null removes it. Only test programs call it.
void SetCrashHook(CrashHook hook);

// Passes `point` to the hook, when one is set.
void CrashPoint(std::string_view point);

}  // namespace appimage
