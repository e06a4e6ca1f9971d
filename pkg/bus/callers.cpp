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

// The caller whose user is being asked; freed with the call's slot.
struct UserLookup {
  Connection::Impl* impl;
  std::string caller;
};

}  // namespace

// Loop thread. Until the answer, the caller's calls wait.
void Connection::Impl::LookUpUser(const std::string& caller) {
  auto* lookup = new UserLookup{this, caller};
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_call_method_async(bus, &slot, internal::kBusName, internal::kBusPath, internal::kBusInterface,
                                   "GetConnectionUnixUser", &Impl::OnUser, lookup, "s", caller.c_str());
  if (r < 0) {
    delete lookup;
    CallScheduler::Shared().SetUser({this, caller}, std::nullopt);
    return;
  }
  sd_bus_slot_set_destroy_callback(slot, [](void* p) { delete static_cast<UserLookup*>(p); });
  sd_bus_slot_set_floating(slot, 1);  // the bus owns it now, and frees it after the reply
  sd_bus_slot_unref(slot);
}

int Connection::Impl::OnUser(sd_bus_message* m, void* userdata, sd_bus_error* /*ret*/) {
  auto* lookup = static_cast<UserLookup*>(userdata);
  const CallerKey key{lookup->impl, lookup->caller};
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
