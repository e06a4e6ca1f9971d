/*
 * Serves the store facade on a bus connection obtained through an injectable connector, leaving
 * the OS object to the OS server. Start gives the connection to the authorizer and the emitter,
 * exports the objects and only then asks for the name, returning at the first failure. The
 * connection is stored before those steps, so Stop can also close it after a Start that failed
 * halfway.
 */
#include "internal/adapter/dbus/system/server.h"

#include <utility>

#include "internal/adapter/dbus/serving.h"
#include "internal/adapter/dbus/user/store_members.h"

namespace sysbus {

base::Result<std::shared_ptr<bus::Connection>> SystemBus() { return bus::Shared(bus::BusKind::kSystem); }

Server::Server(const base::Logger* logger, port::StoreFacade* store, dbus::Emitter* emitter, OSServer* os_server,
               Authorizer* authz, Connector connect)
    : logger_(logger != nullptr ? logger : &base::DiscardLogger()),
      store_(store),
      emitter_(emitter),
      os_server_(os_server),
      authz_(authz),
      connect_(std::move(connect)) {}

base::Result<void> Server::Start() {
  auto conn = connect_();
  if (!conn) return base::Fail(base::Wrap("connecting to system bus", conn.error()));
  conn_ = *conn;
  if (authz_ != nullptr) authz_->SetConn(conn_);
  emitter_->SetConn(conn_);

  // The guard captures this local pointer by value, so it holds no reference to the Server itself.
  Authorizer* authz = authz_;
  user::StoreMethodsOptions options{
      .per_user_members = false,
      .guard = [authz](const std::string& sender) { return Authorize(authz, sender, kActionManageSystem); },
  };
  if (auto r = dbus::ExportObject(*conn_, kObjectPath, kInterface, user::StoreMethods(*store_, options)); !r) {
    return r;
  }
  if (os_server_ != nullptr) {
    if (auto r = os_server_->Bind(conn_); !r) return base::Fail(base::Wrap("exporting os interface", r.error()));
  }
  // The objects exist before the name is owned: when the bus starts the daemon
  // for a call, it delivers that call as soon as the name is taken.
  if (auto r = dbus::TakeName(*conn_, kBusName); !r) return r;
  logger_->Info("brockhold online", {{"service", kBusName}});
  return base::Ok();
}

base::Result<void> Server::Stop() {
  if (!conn_) return base::Ok();
  return dbus::ReleaseNameAndClose(*conn_, kBusName, *logger_);
}

void Server::OnConnectionLost(std::function<void()> callback) {
  // Before Start has connected, the callback is dropped and not kept for later.
  if (conn_) conn_->OnLost(std::move(callback));
}

}  // namespace sysbus
