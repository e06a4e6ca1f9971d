// Outgoing method calls: sent by the loop, awaited by the calling thread.
#include "pkg/bus/codec.h"
#include "pkg/bus/connection.h"
#include "pkg/bus/connection_impl.h"

namespace bus {

using internal::ErrnoText;
using internal::PendingCall;
using internal::TimeoutUsec;

namespace internal {

// Hands the outcome to the thread blocked in Call. The first completion wins and any later one is
// dropped, so the result is never overwritten once the waiter may be moving it out. Setting done
// under the mutex keeps the waiter from missing the change between its check and its sleep.
void PendingCall::Complete(base::Result<std::vector<Value>> r) {
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    result = std::move(r);
  }
  cv.notify_all();
}

}  // namespace internal

namespace {

// sd-bus takes a null destination or interface as absent, whereas an empty string would be refused
// as an invalid name.
const char* OrNull(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

}  // namespace

namespace internal {

// For example, 1500 ms becomes 1500000. The cast would turn a negative duration into a huge one,
// so the value must not be below zero.
uint64_t TimeoutUsec(std::chrono::milliseconds timeout) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
}

}  // namespace internal

namespace {

base::Error ErrorOfReply(const sd_bus_error& e) {
  return MakeError(e.name != nullptr ? e.name : "", e.message != nullptr ? e.message : "");
}

}  // namespace

// Runs on the loop thread for a reply, an error or an expired time-out, which sd-bus delivers as
// an error reply. The shared pointer is copied first, because the holder behind userdata is
// deleted along with the slot.
int Connection::Impl::OnReply(sd_bus_message* m, void* userdata, sd_bus_error* /*ret*/) {
  std::shared_ptr<PendingCall> call = *static_cast<std::shared_ptr<PendingCall>*>(userdata);
  call->impl->pending.erase(call);
  call->slot = sd_bus_slot_unref(call->slot);  // sd-bus keeps its own reference until this returns
  if (const sd_bus_error* err = sd_bus_message_get_error(m); err != nullptr) {
    call->Complete(base::Fail(ErrorOfReply(*err)));
  } else {
    call->Complete(internal::ReadBody(m));
  }
  return 0;
}

// Runs on the loop thread, posted by Call. Each early return completes the call first; otherwise
// the calling thread would sleep until its stop token fired.
void Connection::Impl::StartCall(const std::shared_ptr<PendingCall>& call, const MethodCall& mc,
                                 std::chrono::milliseconds timeout) {
  if (closed) {
    call->Complete(base::Fail(ErrClosed));
    return;
  }
  const std::string what = mc.interface + "." + mc.member;
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, OrNull(mc.destination), mc.path.c_str(), OrNull(mc.interface),
                                         mc.member.c_str());
  if (r < 0) {
    call->Complete(base::Fail("calling " + what + ": " + ErrnoText(r)));
    return;
  }
  r = internal::AppendValues(m, mc.args);
  if (r < 0) {
    sd_bus_message_unref(m);
    call->Complete(base::Fail("encoding arguments of " + mc.member + ": " + ErrnoText(r)));
    return;
  }
  // The slot owns a reference to the call state; the destroy callback drops it with the slot.
  auto* holder = new std::shared_ptr<PendingCall>(call);
  // On failure no slot exists to own the holder, so it is deleted by hand. On success the destroy
  // callback set below takes over that duty. The reply can't come in between, since it is
  // dispatched by this same thread.
  r = sd_bus_call_async(bus, &call->slot, m, &Impl::OnReply, holder, TimeoutUsec(timeout));
  sd_bus_message_unref(m);
  if (r < 0) {
    delete holder;
    call->slot = nullptr;
    call->Complete(base::Fail("calling " + what + ": " + ErrnoText(r)));
    return;
  }
  sd_bus_slot_set_destroy_callback(call->slot, [](void* p) { delete static_cast<std::shared_ptr<PendingCall>*>(p); });
  pending.insert(call);
}

base::Result<std::vector<Value>> Connection::Impl::Call(std::stop_token stop, MethodCall mc,
                                                        std::chrono::milliseconds timeout) {
  // The reply is handled on the loop thread, so waiting for it there would block the very thread
  // that has to deliver it.
  if (std::this_thread::get_id() == loop_id) return base::Fail("bus call from the connection's loop thread");
  if (stop.stop_requested()) return base::Fail(ErrCanceled);
  // sd-bus reads a time-out of zero as its own default, not as no waiting, so zero is refused here
  // along with negative values.
  if (timeout <= std::chrono::milliseconds::zero()) return base::Fail("bus call without a time-out");
  auto call = std::make_shared<PendingCall>();
  call->impl = this;
  std::function<void()> send = [this, call, mc = std::move(mc), timeout] { StartCall(call, mc, timeout); };
  if (!TryPost(send)) return base::Fail(ErrClosed);

  std::unique_lock lock(call->mu);
  // The wait returns the state of done, not the reason for waking: a reply that arrives together
  // with a stop request is still returned.
  if (call->cv.wait(lock, stop, [&] { return call->done; })) return std::move(*call->result);
  lock.unlock();
  // Cancelled: forget the call. Posted after the send, so it runs after it.
  Execute([this, call] {
    pending.erase(call);
    call->slot = sd_bus_slot_unref(call->slot);  // a reply arriving later is dropped
  });
  return base::Fail(ErrCanceled);
}

// ---- calls to the bus itself ----

namespace {

// Accepts exactly one value of type u. A reply holding a single string, for instance, fails with
// the signature 's' in the error text.
base::Result<uint32_t> SingleUint32(base::Result<std::vector<Value>> reply) {
  if (!reply) return std::unexpected(reply.error());
  if (reply->size() != 1 || reply->front().Get<uint32_t>() == nullptr) {
    return base::Fail("unexpected reply signature '" + SignatureOf(*reply) + "', want 'u'");
  }
  return *reply->front().Get<uint32_t>();
}

MethodCall BusMethod(std::string member, std::vector<Value> args) {
  return {internal::kBusName, internal::kBusPath, internal::kBusInterface, std::move(member), std::move(args)};
}

}  // namespace

// The empty stop token can never fire, so only the reply or the time-out ends this wait. The
// number the bus answers is passed on uninterpreted.
base::Result<uint32_t> Connection::RequestName(std::string_view name, uint32_t flags) {
  return SingleUint32(Call({}, BusMethod("RequestName", {Value(name), Value(flags)}), kPromptCallTimeout));
}

base::Result<uint32_t> Connection::ReleaseName(std::string_view name) {
  return SingleUint32(Call({}, BusMethod("ReleaseName", {Value(name)}), kPromptCallTimeout));
}

base::Result<uint32_t> Connection::GetConnectionUnixUser(std::stop_token stop, std::string_view name,
                                                         std::chrono::milliseconds timeout) {
  return SingleUint32(Call(std::move(stop), BusMethod("GetConnectionUnixUser", {Value(name)}), timeout));
}

}  // namespace bus
