// Sending signals, and matches that deliver received signals into queues.
//
// sd-bus compares a match's sender only when it is a unique name; a signal
// carries its sender's unique name, so a rule naming a well-known name would
// let any sender through locally. A match on a well-known name therefore
// follows the name's owner (GetNameOwner, then NameOwnerChanged) and lets
// through only signals whose sender is the current owner.
#include "pkg/bus/codec.h"
#include "pkg/bus/connection.h"
#include "pkg/bus/connection_impl.h"

namespace bus {

using internal::ErrnoText;
using internal::Waiter;

namespace internal {

void Waiter::Complete(std::optional<base::Error> e) {
  {
    std::lock_guard lock(mu);
    if (done) return;
    done = true;
    error = std::move(e);
  }
  cv.notify_all();
}

}  // namespace internal

namespace {

constexpr char kLocalName[] = "org.freedesktop.DBus.Local";
constexpr char kLocalPath[] = "/org/freedesktop/DBus/Local";

std::string QuoteMatchValue(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') {
      out += "'\\''";  // close the quote, an escaped apostrophe, open again
    } else {
      out += c;
    }
  }
  return out + "'";
}

// A sender name that signals do not carry: they carry the owner's unique name instead.
bool IsWellKnown(const std::string& name) {
  return !name.empty() && name[0] != ':' && name != internal::kBusName && name != kLocalName;
}

// Rules that sd-bus keeps to itself: nothing is added on the bus, and no install callback comes.
bool IsLocalOnly(const MatchRule& rule) {
  return rule.sender == kLocalName || rule.path == kLocalPath || rule.interface == kLocalName;
}

base::Error ErrorOfReply(const sd_bus_error& e) {
  return MakeError(e.name != nullptr ? e.name : "", e.message != nullptr ? e.message : "");
}

}  // namespace

std::string MatchRule::ToString() const {
  std::string rule = "type='signal'";
  if (!sender.empty()) rule += ",sender=" + QuoteMatchValue(sender);
  if (!path.empty()) rule += ",path=" + QuoteMatchValue(path);
  if (!interface.empty()) rule += ",interface=" + QuoteMatchValue(interface);
  if (!member.empty()) rule += ",member=" + QuoteMatchValue(member);
  if (!arg0.empty()) rule += ",arg0=" + QuoteMatchValue(arg0);
  return rule;
}

// ---- sending ----

base::Result<void> Connection::Impl::Emit(std::string path, std::string interface, std::string member,
                                          std::vector<Value> args) {
  if (sd_bus_object_path_is_valid(path.c_str()) <= 0) return base::Fail("emit: invalid object path \"" + path + "\"");
  if (sd_bus_interface_name_is_valid(interface.c_str()) <= 0) {
    return base::Fail("emit: invalid interface name \"" + interface + "\"");
  }
  if (sd_bus_member_name_is_valid(member.c_str()) <= 0) return base::Fail("emit: invalid member name \"" + member + "\"");
  if (!internal::TextsAreValid(args)) return base::Fail("emit " + member + ": text is not valid UTF-8 or holds NUL");
  // The bus would drop the connection for a larger message.
  if (const std::size_t size = internal::EncodedSizeBound(args); size > internal::kMaxBodyBytes) {
    return base::Fail("emit " + member + ": too large: " + std::to_string(size) + " bytes");
  }
  std::function<void()> send = [this, path = std::move(path), interface = std::move(interface),
                                member = std::move(member), args = std::move(args)] {
    if (closed) return;
    sd_bus_message* m = nullptr;
    if (sd_bus_message_new_signal(bus, &m, path.c_str(), interface.c_str(), member.c_str()) < 0) return;
    if (internal::AppendValues(m, args) >= 0) sd_bus_send(bus, m, nullptr);
    sd_bus_message_unref(m);
  };
  if (!TryPost(send)) return base::Fail(ErrClosed);
  return base::Ok();
}

// ---- matches ----

int Connection::Impl::OnSignal(sd_bus_message* m, void* userdata, sd_bus_error* /*ret*/) {
  auto* rec = static_cast<MatchRecord*>(userdata);
  if (!rec->rule.sender.empty()) {
    const char* sender = sd_bus_message_get_sender(m);
    const std::string& expected = rec->follow_owner ? rec->owner : rec->rule.sender;
    if (sender == nullptr || expected.empty() || expected != sender) return 0;
  }
  base::Result<Message> msg = internal::DecodeMessage(m);
  if (msg) rec->queue->Push(std::move(*msg));  // a full queue drops the signal and counts it
  return 0;
}

int Connection::Impl::OnOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error* /*ret*/) {
  auto* rec = static_cast<MatchRecord*>(userdata);
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  if (name != nullptr && rec->rule.sender == name) rec->owner = new_owner != nullptr ? new_owner : "";
  return 0;
}

// The answer to GetNameOwner, asked after the NameOwnerChanged rule was added:
// it is newer than any change seen before it, and older than any seen after it.
int Connection::Impl::OnOwnerReply(sd_bus_message* m, void* userdata, sd_bus_error* /*ret*/) {
  auto* rec = static_cast<MatchRecord*>(userdata);
  rec->owner_call_slot = sd_bus_slot_unref(rec->owner_call_slot);  // sd-bus keeps its own reference meanwhile
  const char* owner = nullptr;
  if (sd_bus_message_get_error(m) == nullptr && sd_bus_message_read_basic(m, 's', &owner) > 0 && owner != nullptr) {
    rec->owner = owner;
  } else {
    rec->owner.clear();  // the name has no owner now
  }
  InstallStep(rec, std::nullopt);
  return 0;
}

int Connection::Impl::OnMatchInstalled(sd_bus_message* m, void* userdata, sd_bus_error* /*ret*/) {
  auto* rec = static_cast<MatchRecord*>(userdata);
  std::optional<base::Error> error;
  if (const sd_bus_error* err = sd_bus_message_get_error(m); err != nullptr) {
    error = base::Wrap("add match", ErrorOfReply(*err));
  }
  InstallStep(rec, std::move(error));
  return 0;
}

// Counts the bus's answers for a new match; the last one completes the waiting caller.
void Connection::Impl::InstallStep(MatchRecord* rec, std::optional<base::Error> error) {
  if (error && !rec->install_error) rec->install_error = std::move(error);
  if (--rec->outstanding > 0) return;
  if (rec->waiter) {
    rec->waiter->Complete(rec->install_error);
    rec->waiter.reset();
  }
  if (rec->install_error) {
    // Not from inside the callback of one of the match's own slots: later, on the loop.
    std::function<void()> drop = [impl = rec->impl, id = rec->id] { impl->DropMatch(id); };
    rec->impl->TryPost(drop);  // once the loop has ended, Shutdown releases the match anyway
  }
}

base::Result<Connection::Impl::MatchRecord*> Connection::Impl::InstallMatch(const MatchRule& rule,
                                                                         std::shared_ptr<SignalQueue> queue,
                                                                         std::shared_ptr<Waiter> waiter) {
  auto rec = std::make_unique<MatchRecord>();
  MatchRecord* p = rec.get();
  p->impl = this;
  p->id = next_match++;
  p->rule = rule;
  p->queue = std::move(queue);
  p->waiter = std::move(waiter);
  p->follow_owner = IsWellKnown(rule.sender);

  // All three requests go out at once; the bus answers them in this order.
  int r = 0;
  if (p->follow_owner) {
    MatchRule owner_rule{internal::kBusName, internal::kBusPath, internal::kBusInterface, "NameOwnerChanged",
                         rule.sender};
    r = sd_bus_add_match_async(bus, &p->owner_match_slot, owner_rule.ToString().c_str(), &Impl::OnOwnerChanged,
                               &Impl::OnMatchInstalled, p);
    if (r >= 0) {
      ++p->outstanding;
      r = sd_bus_call_method_async(bus, &p->owner_call_slot, internal::kBusName, internal::kBusPath,
                                   internal::kBusInterface, "GetNameOwner", &Impl::OnOwnerReply, p, "s",
                                   rule.sender.c_str());
    }
    if (r >= 0) ++p->outstanding;
  }
  if (r >= 0) {
    r = sd_bus_add_match_async(bus, &p->match_slot, rule.ToString().c_str(), &Impl::OnSignal, &Impl::OnMatchInstalled,
                               p);
  }
  if (r >= 0 && !IsLocalOnly(rule)) ++p->outstanding;
  if (r < 0) {
    ReleaseMatch(*p);
    return base::Fail("add match " + rule.ToString() + ": " + ErrnoText(r));
  }
  if (p->outstanding == 0) {
    p->waiter->Complete(std::nullopt);
    p->waiter.reset();
  }
  matches.emplace(p->id, std::move(rec));
  return p;
}

base::Result<MatchId> Connection::Impl::AddMatch(MatchRule rule, std::shared_ptr<SignalQueue> queue,
                                                 std::stop_token stop) {
  if (!queue) return base::Fail("add match: no queue");
  if (std::this_thread::get_id() == loop_id) return base::Fail("add match from the connection's loop thread");
  if (stop.stop_requested()) return base::Fail(ErrCanceled);
  auto waiter = std::make_shared<Waiter>();
  auto id = RunSync<MatchId>([&]() -> base::Result<MatchId> {
    if (closed) return base::Fail(ErrClosed);
    auto rec = InstallMatch(rule, queue, waiter);
    if (!rec) return std::unexpected(rec.error());
    return (*rec)->id;
  });
  if (!id) return id;

  std::unique_lock lock(waiter->mu);
  if (!waiter->cv.wait(lock, stop, [&] { return waiter->done; })) {
    lock.unlock();
    Execute([this, match = *id] { DropMatch(match); });
    return base::Fail(ErrCanceled);
  }
  if (waiter->error) return base::Fail(*waiter->error);
  return id;
}

void Connection::Impl::ReleaseMatch(MatchRecord& rec) {
  rec.match_slot = sd_bus_slot_unref(rec.match_slot);  // also removes the rule from the bus
  rec.owner_match_slot = sd_bus_slot_unref(rec.owner_match_slot);
  rec.owner_call_slot = sd_bus_slot_unref(rec.owner_call_slot);
}

void Connection::Impl::DropMatch(MatchId id) {
  auto it = matches.find(id);
  if (it == matches.end()) return;
  ReleaseMatch(*it->second);
  matches.erase(it);
}

base::Result<void> Connection::Impl::RemoveMatch(MatchId id) {
  return RunSync<void>([&]() -> base::Result<void> {
    if (closed) return base::Fail(ErrClosed);
    if (matches.find(id) == matches.end()) return base::Fail("remove match: no match " + std::to_string(id));
    DropMatch(id);
    return base::Ok();
  });
}

}  // namespace bus
