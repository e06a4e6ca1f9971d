// Named points between the steps of the operations that change installed
// apps, where a test can end the process to see that the next start puts
// every app back in a whole state, and named file steps that a test can make
// fail. The daemons never set a hook: a point then costs one load.
#pragma once

#include <string_view>

namespace appimage {

// Called at each point with its name; a test's hook may end the process.
using CrashHook = void (*)(std::string_view point);

// Sets the hook of the process; null removes it. Only test programs call it.
void SetCrashHook(CrashHook hook);

// Passes `point` to the hook, when one is set.
void CrashPoint(std::string_view point);

// Called at each fault point with its name; returns the errno that the file
// step there fails with, or 0 to let it run.
using FaultHook = int (*)(std::string_view point);

// Sets the fault hook of the process; null removes it. Only tests call it.
void SetFaultHook(FaultHook hook);

// The errno that the hook makes the file step at `point` fail with; 0 when
// no hook is set or it lets the step run.
int InjectedFault(std::string_view point);

}  // namespace appimage
