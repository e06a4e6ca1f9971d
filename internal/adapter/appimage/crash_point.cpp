/*
 * Keeps one crash hook and one fault hook for the whole process in atomics. Each call loads its
 * hook once, so clearing it meanwhile cannot lead to a null call.
 */
#include "internal/adapter/appimage/crash_point.h"

#include <atomic>

namespace appimage {

namespace {
std::atomic<CrashHook> crash_hook{nullptr};
std::atomic<FaultHook> fault_hook{nullptr};
}  // namespace

void SetCrashHook(CrashHook h) { crash_hook.store(h); }

void CrashPoint(std::string_view point) {
  if (const CrashHook h = crash_hook.load(std::memory_order_relaxed)) h(point);
}

void SetFaultHook(FaultHook h) { fault_hook.store(h); }

int InjectedFault(std::string_view point) {
  const FaultHook h = fault_hook.load(std::memory_order_relaxed);
  return h ? h(point) : 0;
}

}  // namespace appimage
