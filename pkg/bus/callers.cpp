// The callers of exported methods as the scheduler needs them: the user of
// each (asked of the bus once, without blocking the loop) and the departure
// of each (NameOwnerChanged sent by the bus daemon itself; the same signal
// from anyone else is ignored, so no one can stop another caller's work).
#include <cstring>

#include "pkg/bus/call_scheduler.h"
#include "pkg/bus/connection_impl.h"

namespace bus {

using internal::CallerKey;
using internal::CallScheduler;

namespace {

constexpr char kNameHasNoOwner[] = "org.freedesktop.DBus.Error.NameHasNoOwner";

// The caller whose user is being asked, and the connection it called; freed
// with the call's slot.
struct UserLookup {
  std::weak_ptr<Connection::Impl> serving;
  std::string caller;
};

}  // namespace

// Loop thread. Until the answer, the caller's calls wait. The question goes
// through the process's own-calls connection: a flood that fills the bus's
// queue for this connection would drop the answer, and every call of the
// caller would wait out the time-out.
void Connection::Impl::LookUpUser(const std::string& caller) {
  if (own_calls) {
    std::function<void()> ask = [via = own_calls->impl_.get(), serving = weak_from_this(), caller] {
      via->SendUserLookup(serving, caller);
    };
    if (own_calls->impl_->TryPost(ask)) return;
  }
  SendUserLookup(weak_from_this(), caller);  // no own-calls connection: this one must do
}

void Connection::Impl::SendUserLookup(std::weak_ptr<Impl> serving, const std::string& caller) {
  auto unknown = [&] {
    if (auto s = serving.lock()) CallScheduler::Shared().SetUser({s.get(), caller}, std::nullopt);
  };
  if (closed) return unknown();
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus, &m, internal::kBusName, internal::kBusPath, internal::kBusInterface,
                                         "GetConnectionUnixUser");
  if (r >= 0) r = sd_bus_message_append(m, "s", caller.c_str());
  auto* lookup = new UserLookup{std::move(serving), caller};
  sd_bus_slot* slot = nullptr;
  if (r >= 0) r = sd_bus_call_async(bus, &slot, m, &Impl::OnUser, lookup, internal::TimeoutUsec(kUserLookupTimeout));
  sd_bus_message_unref(m);
  if (r < 0) {
    delete lookup;
    return unknown();
  }
  sd_bus_slot_set_destroy_callback(slot, [](void* p) { delete static_cast<UserLookup*>(p); });
  sd_bus_slot_set_floating(slot, 1);  // the bus owns it now, and frees it after the reply
  sd_bus_slot_unref(slot);
}

// Loop thread of the connection that asked. A time-out leaves the caller's
// user unknown, as any other failure does.
int Connection::Impl::OnUser(sd_bus_message* m, void* userdata, sd_bus_error* /*ret*/) {
  auto* lookup = static_cast<UserLookup*>(userdata);
  std::shared_ptr<Impl> serving = lookup->serving.lock();
  if (!serving) return 0;  // that connection is gone, and its callers with it
  const CallerKey key{serving.get(), lookup->caller};
  if (sd_bus_message_is_method_error(m, nullptr) > 0) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    if (e != nullptr && e->name != nullptr && std::strcmp(e->name, kNameHasNoOwner) == 0) {
      CallScheduler::Shared().Depart(key);  // gone already
    } else {
      CallScheduler::Shared().SetUser(key, std::nullopt);
    }
    return 0;
  }
  uint32_t uid = 0;
  if (sd_bus_message_read(m, "u", &uid) < 0) {
    CallScheduler::Shared().SetUser(key, std::nullopt);
  } else {
    CallScheduler::Shared().SetUser(key, uid);
  }
  return 0;
}

// Loop thread. The bus handles this request before any name request that
// follows it, so no caller of the exported objects can leave unheard.
void Connection::Impl::WatchDepartures() {
  if (departures_slot != nullptr) return;
  const std::string rule = MatchRule{internal::kBusName, internal::kBusPath, internal::kBusInterface,
                                     "NameOwnerChanged"}
                               .ToString();
  // A refusal (a bus limit on rules) must not close the connection, as
  // sd-bus's own install handler would: departures then go unheard.
  auto installed = [](sd_bus_message*, void*, sd_bus_error*) { return 0; };
  if (sd_bus_add_match_async(bus, &departures_slot, rule.c_str(), &Impl::OnDeparture, installed, this) < 0) {
    departures_slot = nullptr;
  }
}

int Connection::Impl::OnDeparture(sd_bus_message* m, void* userdata, sd_bus_error* /*ret*/) {
  auto* impl = static_cast<Impl*>(userdata);
  const char* sender = sd_bus_message_get_sender(m);
  if (sender == nullptr || std::strcmp(sender, internal::kBusName) != 0) return 0;
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  // A unique name losing its owner is a connection leaving the bus.
  if (name[0] != ':' || new_owner[0] != '\0') return 0;
  CallScheduler::Shared().Depart({impl, name});
  return 0;
}

}  // namespace bus
