#include "pkg/base/call_context.h"

namespace base {
namespace {
thread_local const CallContext* current = nullptr;
}  // namespace

const CallContext* CurrentCall() { return current; }

CallScope::CallScope(const CallContext* context) : previous_(current) { current = context; }
CallScope::~CallScope() { current = previous_; }

}  // namespace base
