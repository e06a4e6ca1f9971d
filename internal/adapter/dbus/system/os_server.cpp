#include "internal/adapter/dbus/system/os_server.h"

#include <exception>
#include <stop_token>
#include <string>
#include <utility>

#include "internal/adapter/dbus/bus_text.h"
#include "internal/adapter/dbus/user/argument_limits.h"
#include "pkg/base/call_context.h"
#include "pkg/bus/introspection.h"
#include "pkg/storeapi/json.h"

namespace sysbus {

namespace {

using Reply = base::Result<std::vector<bus::Value>>;

// An operation runs to its end whatever becomes of the call that started it.
std::stop_token Never() { return {}; }
// A status read stops when its caller leaves the bus.
std::stop_token CallStop() { return base::OpenCallStop(); }

// Always org.freedesktop.DBus.Error.Failed with the failure's text, whatever bus error a cause came from.
Reply Failed(const base::Error& err) { return base::Fail(base::Error(dbus::BusText(err.Text()))); }
Reply Text(std::string_view text) { return std::vector<bus::Value>{bus::Value(dbus::BusText(text))}; }

Reply StatusJSON(const base::Result<storeapi::OSStatus>& status) {
  if (!status) return Failed(status.error());
  try {
    return Text(storeapi::Marshal(*status));
  } catch (const std::exception& e) {
    return Failed(base::Error(std::string("marshal: ") + e.what()));
  }
}

Reply OpID(const base::Result<port::OpID>& id) {
  if (!id) return Failed(id.error());
  return Text(*id);
}

}  // namespace

OSServer::OSServer(const base::Logger* logger, port::OSFacade* os, dbus::Emitter* emitter, Authorizer* authz)
    : logger_(logger != nullptr ? logger : &base::DiscardLogger()), os_(os), emitter_(emitter), authz_(authz) {}

std::vector<bus::Method> OSServer::Methods() {
  port::OSFacade* os = os_;
  Authorizer* authz = authz_;
  // A changing member authorizes its caller before anything else happens.
  auto guarded = [authz](auto start) {
    return [authz, start](const bus::Message& call) -> Reply {
      if (auto allowed = Authorize(authz, call.sender, kActionManageOS); !allowed) return Failed(allowed.error());
      return OpID(start(call));
    };
  };
  // Its arguments are held to the store interface's limit for names when the
  // call arrives, before it is queued.
  bus::MethodAdmission short_args = [](std::span<const std::string_view> args) {
    return user::CheckArguments(args, "");
  };
  return {
      {"Ping", "", "s", [](const bus::Message&) { return Text("pong"); }, bus::MethodKind::kQuick},
      {"Status", "", "s", [os](const bus::Message&) { return StatusJSON(os->Status(CallStop())); }},
      {"CheckUpgrade", "", "s", [os](const bus::Message&) { return StatusJSON(os->CheckUpgrade(CallStop())); }},
      {"Upgrade", "", "s", guarded([os](const bus::Message&) { return os->Upgrade(Never()); }),
       bus::MethodKind::kGuarded},
      {"Rollback", "", "s", guarded([os](const bus::Message&) { return os->Rollback(Never()); }),
       bus::MethodKind::kGuarded},
      {"SwitchChannel", "s", "s", guarded([os](const bus::Message& call) {
         return os->SwitchChannel(Never(), call.args.at(0).GetOr(std::string()));
       }), bus::MethodKind::kGuarded, short_args},
  };
}

base::Result<void> OSServer::Bind(const std::shared_ptr<bus::Connection>& conn) {
  emitter_->SetConn(conn);
  if (authz_ != nullptr) authz_->SetConn(conn);  // the same connection; the watch of departures is not started again
  if (auto r = conn->Export(kOSObjectPath, kOSInterface, Methods()); !r) {
    return base::Fail(base::Wrap("exporting os object", r.error()));
  }
  if (auto r = conn->ExportIntrospection(kOSObjectPath, bus::PeerIntrospection(kOSObjectPath)); !r) {
    return base::Fail(base::Wrap("exporting os introspectable", r.error()));
  }
  logger_->Info("brockhold OS interface online", {{"interface", kOSInterface}});
  return base::Ok();
}

}  // namespace sysbus
