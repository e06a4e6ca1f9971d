#include "internal/adapter/dbus/user/server.h"

#include <utility>

#include "internal/adapter/dbus/serving.h"
#include "internal/adapter/dbus/user/store_members.h"

namespace user {

base::Result<std::shared_ptr<bus::Connection>> SessionBus() { return bus::Shared(bus::BusKind::kSession); }

Server::Server(const base::Logger* logger, port::StoreFacade* store, dbus::Emitter* emitter, Connector connect)
    : logger_(logger != nullptr ? logger : &base::DiscardLogger()),
      store_(store),
      emitter_(emitter),
      connect_(std::move(connect)) {}

base::Result<void> Server::Start() {
  auto conn = connect_();
  if (!conn) return base::Fail(base::Wrap("connecting to session bus", conn.error()));
  conn_ = *conn;
  emitter_->SetConn(conn_);

  if (auto r = dbus::ExportObject(*conn_, kObjectPath, kInterface, StoreMethods(*store_)); !r) return r;
  // The object exists before the name is owned: when the bus starts the daemon
  // for a call, it delivers that call as soon as the name is taken.
  if (auto r = dbus::TakeName(*conn_, kBusName); !r) return r;
  logger_->Info("tamsel online", {{"service", kBusName}});
  return base::Ok();
}

base::Result<void> Server::Stop() {
  if (!conn_) return base::Ok();
  return dbus::ReleaseNameAndClose(*conn_, kBusName, *logger_);
}

void Server::OnConnectionLost(std::function<void()> callback) {
  if (conn_) conn_->OnLost(std::move(callback));
}

}  // namespace user
