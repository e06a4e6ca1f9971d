// Exported objects: a method table per interface, incoming calls handed to
// the scheduler (call_scheduler.h), replies sent back through the loop, and
// hand-written introspection.
#include <cstring>
#include <exception>
#include <type_traits>
#include <utility>

#include "pkg/bus/call_scheduler.h"
#include "pkg/bus/codec.h"
#include "pkg/bus/connection.h"
#include "pkg/bus/connection_impl.h"
#include "pkg/base/utf8.h"

namespace bus {

using internal::ErrnoText;

namespace {

constexpr char kIntrospectable[] = "org.freedesktop.DBus.Introspectable";

// Interfaces that sd-bus or the path callback answer on every path. Exported
// interfaces carry no properties, so org.freedesktop.DBus.Properties is not
// among them: sd-bus would otherwise answer it with empty property sets.
bool IsStandardInterface(const char* interface) {
  return std::strcmp(interface, kIntrospectable) == 0 || std::strcmp(interface, "org.freedesktop.DBus.Peer") == 0;
}

// The error name of a handler's failure: that of an ErrorInfo attached to the
// error itself, never one that belongs to a wrapped cause.
std::string ReplyErrorName(const base::Error& err) {
  const ErrorInfo* top = err.As<ErrorInfo>();
  std::optional<base::Error> cause = err.Cause();
  if (top == nullptr || (cause && cause->As<ErrorInfo>() == top)) return std::string(kErrorFailed);
  return top->name;
}

void ReplyError(sd_bus_message* call, const std::string& name, const std::string& full_text) {
  const std::string text(base::CutAtCharBoundary(full_text, kMaxErrorTextBytes));
  sd_bus_error e{name.c_str(), text.c_str(), 0};
  if (sd_bus_reply_method_error(call, &e) >= 0) return;
  // Not a valid error name or not UTF-8: still answer, so the caller never waits forever.
  sd_bus_error fallback{"org.freedesktop.DBus.Error.Failed", "error reply could not be encoded", 0};
  sd_bus_reply_method_error(call, &fallback);
}

// What a reply needs of a received call, without its body: a message of its
// own with the call's sender, serial and reply flag, so that a queued call
// holds its arguments once (decoded) and not the received message as well.
// Made and released on the loop thread.
base::Result<sd_bus_message*> ReplyAddress(sd_bus* bus, sd_bus_message* call) {
  uint64_t cookie = 0;
  sd_bus_message* stub = nullptr;
  int r = sd_bus_message_get_cookie(call, &cookie);
  if (r >= 0) {
    r = sd_bus_message_new_method_call(bus, &stub, nullptr, sd_bus_message_get_path(call),
                                       sd_bus_message_get_interface(call), sd_bus_message_get_member(call));
  }
  if (r >= 0 && sd_bus_message_get_sender(call) != nullptr) {
    r = sd_bus_message_set_sender(stub, sd_bus_message_get_sender(call));
  }
  if (r >= 0) r = sd_bus_message_set_expect_reply(stub, sd_bus_message_get_expect_reply(call));
  if (r >= 0) r = sd_bus_message_seal(stub, cookie, 0);
  if (r < 0) {
    sd_bus_message_unref(stub);
    return base::Fail("keeping the call's reply address: " + ErrnoText(r));
  }
  return stub;
}

// A received call until its reply is sent; a call dropped unanswered (its
// caller left) is released through the loop all the same.
struct IncomingCall {
  IncomingCall(std::shared_ptr<Connection::Impl> i, sd_bus_message* message) : impl(std::move(i)), m(message) {}
  ~IncomingCall() {
    if (m != nullptr) impl->Execute([message = m] { sd_bus_message_unref(message); });
  }
  IncomingCall(const IncomingCall&) = delete;
  IncomingCall& operator=(const IncomingCall&) = delete;
  sd_bus_message* Take() { return std::exchange(m, nullptr); }

  std::shared_ptr<Connection::Impl> impl;
  sd_bus_message* m;  // the reply address, owned
};

// Runs a handler or an admission check; an exception becomes an error (none
// leaves the bus layer).
template <class T, class Arg>
base::Result<T> RunHandler(const std::function<base::Result<T>(Arg)>& handler, std::type_identity_t<Arg> arg,
                           const std::string& member) {
  try {
    if (!handler) return base::Fail("no handler for " + member);
    return handler(arg);
  } catch (const std::exception& e) {
    return base::Fail(std::string("handler failed: ") + e.what());
  } catch (...) {
    return base::Fail("handler failed");
  }
}

// A received call's arguments, checked (Method::admit) and decoded, and what
// reading them cost the loop: the texts viewed for the check and the values
// decoded, in bytes.
struct ArgumentsRead {
  base::Result<Message> call;
  std::size_t viewed = 0;   // the texts the check read
  std::size_t decoded = 0;  // the values decoded (EncodedSizeBound)

  std::size_t Read() const { return viewed + decoded; }
};

ArgumentsRead ReadArguments(sd_bus_message* m, const Method& method) {
  std::size_t viewed = 0;
  auto invalid = [](const base::Error& err) {
    return std::unexpected(MakeError(std::string(kErrorInvalidArgs), err.Text()));
  };
  if (method.admit) {
    base::Result<std::vector<std::string_view>> texts = internal::TextViews(m);
    if (!texts) return {invalid(texts.error()), viewed};
    for (std::string_view text : *texts) viewed += text.size();
    if (base::Result<void> admitted = RunHandler(method.admit, *texts, method.name); !admitted) {
      return {std::unexpected(admitted.error()), viewed};
    }
  }
  base::Result<Message> call = internal::DecodeMessage(m);
  if (!call) return {invalid(call.error()), viewed};
  const std::size_t decoded = internal::EncodedSizeBound(call->args);
  return {std::move(call), viewed, decoded};
}

std::vector<sd_bus_vtable> BuildVtable(const std::vector<Method>& methods, sd_bus_message_handler_t handler) {
  std::vector<sd_bus_vtable> vtable;
  sd_bus_vtable start{};
  start.type = _SD_BUS_VTABLE_START;
  start.flags = SD_BUS_VTABLE_UNPRIVILEGED;  // any caller may call; handlers authorize themselves
  start.x.start.element_size = sizeof(sd_bus_vtable);
  start.x.start.features = _SD_BUS_VTABLE_PARAM_NAMES;
  start.x.start.vtable_format_reference = &sd_bus_object_vtable_format;
  vtable.push_back(start);
  for (const Method& m : methods) {
    sd_bus_vtable entry{};
    entry.type = _SD_BUS_VTABLE_METHOD;
    entry.flags = SD_BUS_VTABLE_UNPRIVILEGED;
    entry.x.method.member = m.name.c_str();
    entry.x.method.signature = m.in_signature.c_str();
    entry.x.method.result = m.out_signature.c_str();
    entry.x.method.handler = handler;
    entry.x.method.offset = 0;
    entry.x.method.names = "";  // no argument names
    vtable.push_back(entry);
  }
  sd_bus_vtable end{};
  end.type = _SD_BUS_VTABLE_END;
  vtable.push_back(end);
  return vtable;
}

}  // namespace

const Method* Connection::Impl::ObjectRecord::Find(std::string_view member) const {
  for (const Method& m : methods) {
    if (m.name == member) return &m;
  }
  return nullptr;
}

// sd-bus has checked the path, interface, member and input signature. The
// call is checked and counted before it is queued; a refusal is answered here.
int Connection::Impl::OnMethod(sd_bus_message* m, void* userdata, sd_bus_error* ret) {
  auto* obj = static_cast<ObjectRecord*>(userdata);
  const char* member = sd_bus_message_get_member(m);
  const Method* method = member != nullptr ? obj->Find(member) : nullptr;
  if (method == nullptr) return sd_bus_error_set(ret, std::string(kErrorUnknownMethod).c_str(), "Unknown method.");
  Impl* impl = obj->impl;
  internal::CallScheduler& scheduler = internal::CallScheduler::Shared();
  const char* sender = sd_bus_message_get_sender(m);
  const internal::CallerKey caller{impl, sender != nullptr ? sender : ""};
  // Refused from the header when its sender has too much queued, or its user
  // has cost the loop its allowance of reading: reading the arguments (sd-bus
  // checks every text as it reads it) costs the loop far more than the bus
  // takes to deliver the next call of a flood.
  if (scheduler.Refuses(caller)) {
    ReplyError(m, std::string(kErrorFailed), kErrTooManyCallsText);
    return 1;
  }
  ArgumentsRead read = ReadArguments(m, *method);
  if (scheduler.Charge(caller, read.Read())) impl->LookUpUser(caller.name);
  if (!read.call) {
    ReplyError(m, ReplyErrorName(read.call.error()), read.call.error().Text());
    return 1;
  }
  base::Result<Message>& call = read.call;

  base::Result<sd_bus_message*> address = ReplyAddress(impl->bus, m);
  if (!address) return sd_bus_error_set(ret, std::string(kErrorFailed).c_str(), address.error().Text().c_str());
  const std::size_t bytes = read.decoded + internal::kQueuedCallOverhead;
  auto pending = std::make_shared<IncomingCall>(impl->shared_from_this(), *address);
  auto job = [pending, handler = method->handler, out = method->out_signature, c = std::move(*call)] {
    base::Result<std::vector<Value>> result = RunHandler(handler, c, c.member);
    pending->impl->SendReply(pending->Take(), std::move(result), out);
  };
  auto refuse = [pending] { pending->impl->SendReply(pending->Take(), base::Fail(kErrTooManyCallsText), ""); };
  const internal::Lane lane = method->kind == MethodKind::kQuick ? internal::Lane::kQuick : internal::Lane::kSlow;
  const base::CallAccess access =
      method->kind == MethodKind::kGuarded ? base::CallAccess::kGuarded : base::CallAccess::kOpen;
  std::string called = obj->interface + "." + method->name;
  switch (scheduler.Submit(caller, lane, access, std::move(called), bytes, std::move(job), std::move(refuse))) {
    case internal::Submitted::kNewCaller:  // forgotten since it was charged
      impl->LookUpUser(caller.name);
      break;
    case internal::Submitted::kRefused:
      ReplyError(m, std::string(kErrorFailed), kErrTooManyCallsText);
      break;
    case internal::Submitted::kQueued:
    case internal::Submitted::kDeparted:
      break;
  }
  return 1;  // answered later, or above
}

void Connection::Impl::SendReply(sd_bus_message* call, base::Result<std::vector<Value>> result,
                                 std::string out_signature) {
  Execute([this, call, result = std::move(result), out = std::move(out_signature)] {
    if (!closed) Reply(call, result, out);
    sd_bus_message_unref(call);
  });
}

void Connection::Impl::Reply(sd_bus_message* call, const base::Result<std::vector<Value>>& result,
                             const std::string& out_signature) {
  if (!result) {
    ReplyError(call, ReplyErrorName(result.error()), result.error().Text());
    return;
  }
  std::string got = SignatureOf(*result);
  if (got != out_signature) {
    ReplyError(call, std::string(kErrorFailed),
               "reply signature '" + got + "' does not match the declared '" + out_signature + "'");
    return;
  }
  if (sd_bus_message_get_expect_reply(call) == 0) return;
  if (const std::size_t size = internal::EncodedSizeBound(*result); size > internal::kMaxBodyBytes) {
    ReplyError(call, std::string(kErrorFailed),
               "reply too large: " + std::to_string(size) + " bytes, the bus allows " +
                   std::to_string(kMaxMessageBytes));
    return;
  }
  sd_bus_message* reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  if (r >= 0) r = internal::AppendValues(reply, *result);
  if (r >= 0) r = sd_bus_send(bus, reply, nullptr);
  sd_bus_message_unref(reply);
  if (r < 0 && r != -ENOTCONN && r != -ECONNRESET) {
    ReplyError(call, std::string(kErrorFailed), "encoding reply: " + ErrnoText(r));
  }
}

base::Result<void> Connection::Impl::Export(std::string path, std::string interface, std::vector<Method> methods) {
  if (sd_bus_object_path_is_valid(path.c_str()) <= 0) return base::Fail("export: invalid object path \"" + path + "\"");
  if (sd_bus_interface_name_is_valid(interface.c_str()) <= 0) {
    return base::Fail("export: invalid interface name \"" + interface + "\"");
  }
  for (size_t i = 0; i < methods.size(); ++i) {
    const std::string& name = methods[i].name;
    if (sd_bus_member_name_is_valid(name.c_str()) <= 0) return base::Fail("export: invalid member name \"" + name + "\"");
    for (size_t j = 0; j < i; ++j) {
      if (methods[j].name == name) return base::Fail("export: member \"" + name + "\" listed twice");
    }
  }
  auto obj = std::make_unique<ObjectRecord>();
  obj->impl = this;
  obj->path = std::move(path);
  obj->interface = std::move(interface);
  obj->methods = std::move(methods);
  obj->vtable = BuildVtable(obj->methods, &Impl::OnMethod);
  // Callers' users are asked through the process's own-calls connection; when
  // it cannot be had, through this one.
  std::shared_ptr<Connection> own = OwnCallsAt(address).value_or(nullptr);

  return RunSync<void>([&]() -> base::Result<void> {
    if (closed) return base::Fail(ErrClosed);
    if (!own_calls) own_calls = std::move(own);
    const std::string what = "export " + obj->interface + " at " + obj->path;
    int r = sd_bus_add_object_vtable(bus, &obj->slot, obj->path.c_str(), obj->interface.c_str(), obj->vtable.data(),
                                     obj.get());
    if (r < 0) return base::Fail(what + ": " + ErrnoText(r));
    auto rec = EnsurePath(obj->path);
    if (!rec) {
      obj->slot = sd_bus_slot_unref(obj->slot);
      return base::Fail(base::Wrap(what, rec.error()));
    }
    (*rec)->interfaces.insert(obj->interface);
    objects.push_back(std::move(obj));
    WatchDepartures();
    return base::Ok();
  });
}

// Runs first for every call to the path; 0 lets sd-bus go on (vtables, Properties, its own errors).
int Connection::Impl::OnPathCall(sd_bus_message* m, void* userdata, sd_bus_error* ret) {
  auto* rec = static_cast<PathRecord*>(userdata);
  const char* interface = sd_bus_message_get_interface(m);
  if (rec->xml && sd_bus_message_is_method_call(m, nullptr, "Introspect") > 0 &&
      (interface == nullptr || std::strcmp(interface, kIntrospectable) == 0) &&
      sd_bus_message_has_signature(m, "") > 0) {  // with arguments, sd-bus answers InvalidArgs
    int r = sd_bus_reply_method_return(m, "s", rec->xml->c_str());
    return r < 0 ? r : 1;
  }
  if (interface != nullptr && !IsStandardInterface(interface) && rec->interfaces.count(interface) == 0) {
    return sd_bus_error_setf(ret, std::string(kErrorUnknownInterface).c_str(), "Unknown interface '%s'.", interface);
  }
  return 0;
}

// Runs for calls that no exported path took. Paths nobody exported answer
// NoSuchObject, except for the standard interfaces sd-bus serves everywhere
// (introspection of parent nodes, Peer).
int Connection::Impl::OnUnknownPath(sd_bus_message* m, void* userdata, sd_bus_error* ret) {
  auto* impl = static_cast<Impl*>(userdata);
  const char* path = sd_bus_message_get_path(m);
  const char* interface = sd_bus_message_get_interface(m);
  if (path == nullptr || impl->paths.count(path) > 0) return 0;
  if (interface != nullptr && IsStandardInterface(interface)) return 0;
  return sd_bus_error_setf(ret, std::string(kErrorNoSuchObject).c_str(), "No such object path '%s'.", path);
}

base::Result<Connection::Impl::PathRecord*> Connection::Impl::EnsurePath(const std::string& path) {
  auto it = paths.find(path);
  if (it != paths.end()) return it->second.get();
  if (unknown_path_slot == nullptr) {
    int r = sd_bus_add_fallback(bus, &unknown_path_slot, "/", &Impl::OnUnknownPath, this);
    if (r < 0) return base::Fail(ErrnoText(r));
  }
  auto rec = std::make_unique<PathRecord>();
  int r = sd_bus_add_object(bus, &rec->slot, path.c_str(), &Impl::OnPathCall, rec.get());
  if (r < 0) return base::Fail(ErrnoText(r));
  PathRecord* p = rec.get();
  paths.emplace(path, std::move(rec));
  return p;
}

base::Result<void> Connection::Impl::ExportIntrospection(std::string path, std::string xml) {
  if (sd_bus_object_path_is_valid(path.c_str()) <= 0) {
    return base::Fail("export introspection: invalid object path \"" + path + "\"");
  }
  return RunSync<void>([&]() -> base::Result<void> {
    if (closed) return base::Fail(ErrClosed);
    auto rec = EnsurePath(path);
    if (!rec) return base::Fail(base::Wrap("export introspection at " + path, rec.error()));
    (*rec)->xml = std::move(xml);
    return base::Ok();
  });
}

}  // namespace bus
