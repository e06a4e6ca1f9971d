#include "internal/adapter/appimage/crash_point.h"

#include <atomic>

namespace appimage {

namespace {
std::atomic<CrashHook> hook{nullptr};
}  // namespace

void SetCrashHook(CrashHook h) { hook.store(h); }

void CrashPoint(std::string_view point) {
  if (const CrashHook h = hook.load(std::memory_order_relaxed)) h(point);
}

}  // namespace appimage
