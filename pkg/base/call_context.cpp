#include "pkg/base/call_context.h"

namespace base {
namespace {
thread_local const CallContext* current = nullptr;
}  // namespace

const CallContext* CurrentCall() { return current; }

std::stop_token OpenCallStop() {
  if (current == nullptr || current->access != CallAccess::kOpen) return {};
  return current->stop;
}

CallContext OutlivingCall() {
  if (current == nullptr) return {};
  return CallContext{.caller = current->caller, .uid = current->uid};
}

CallScope::CallScope(const CallContext* context) : previous_(current) { current = context; }
CallScope::~CallScope() { current = previous_; }

}  // namespace base
