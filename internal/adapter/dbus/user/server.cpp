#include "internal/adapter/dbus/user/server.h"

#include <utility>

#include "internal/adapter/dbus/user/store_members.h"
#include "pkg/base/quote.h"
#include "pkg/bus/introspection.h"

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

  if (auto r = conn_->Export(kObjectPath, kInterface, StoreMethods(*store_)); !r) {
    return base::Fail(base::Wrap("exporting object", r.error()));
  }
  if (auto r = conn_->ExportIntrospection(kObjectPath, bus::PeerIntrospection(kObjectPath)); !r) {
    return base::Fail(base::Wrap("exporting introspectable", r.error()));
  }
  // The object exists before the name is owned: when the bus starts the daemon
  // for a call, it delivers that call as soon as the name is taken.
  auto reply = conn_->RequestName(kBusName, bus::kNameFlagDoNotQueue);
  if (!reply) return base::Fail(base::Wrap("requesting bus name", reply.error()));
  if (*reply != bus::kRequestNamePrimaryOwner) {
    return base::Fail("bus name " + base::Quote(kBusName) + " already taken");
  }
  logger_->Info("tamsel online", {{"service", kBusName}});
  return base::Ok();
}

base::Result<void> Server::Stop() {
  if (!conn_) return base::Ok();
  if (auto r = conn_->ReleaseName(kBusName); !r) logger_->Warn("release name failed", {{"error", r.error()}});
  return conn_->Close();
}

void Server::OnConnectionLost(std::function<void()> callback) {
  if (conn_) conn_->OnLost(std::move(callback));
}

}  // namespace user
