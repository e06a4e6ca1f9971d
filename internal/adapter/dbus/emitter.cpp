/*
 * Turns operation events into bus signals. Each Emit method builds the argument list in the order
 * and types of its signal and passes it to Send, which picks up the current connection and emits,
 * or does nothing while there is none. Plain texts go through BusText first, as one bad byte would
 * otherwise cost the whole signal.
 */
#include "internal/adapter/dbus/emitter.h"

#include <mutex>
#include <utility>

#include "internal/adapter/dbus/bus_text.h"
#include "pkg/storeapi/json.h"

namespace dbus {

Emitter::Emitter(std::string object_path, std::string interface_name)
    : object_path_(std::move(object_path)), interface_name_(std::move(interface_name)) {}

// A null connection is accepted too and makes later signals be dropped again.
void Emitter::SetConn(std::shared_ptr<bus::Connection> conn) {
  std::unique_lock lock(mu_);
  conn_ = std::move(conn);
}

void Emitter::EmitProgress(const std::string& op_id, double fraction, const std::string& message) {
  Send("OperationProgress", {bus::Value(BusText(op_id)), bus::Value(fraction), bus::Value(BusText(message))});
}

void Emitter::EmitCompleted(const std::string& op_id, bool success, const std::string& error) {
  Send("OperationCompleted", {bus::Value(BusText(op_id)), bus::Value(success), bus::Value(BusText(error))});
}

void Emitter::EmitLicenseRequired(const std::string& op_id, const std::string& backend,
                                  const std::vector<std::string>& packages) {
  // The JSON writer turns bytes that are not UTF-8 into \ufffd escapes, so the text always travels.
  Send("LicenseRequired",
       {bus::Value(BusText(op_id)), bus::Value(BusText(backend)), bus::Value(storeapi::Marshal(packages))});
}

void Emitter::EmitLicenseRequired(const std::string& op_id, const std::string& backend,
                                  const std::optional<std::vector<std::string>>& packages) {
  // The dereferenced list is a plain vector, so this calls the other overload and not itself.
  if (packages) return EmitLicenseRequired(op_id, backend, *packages);
  Send("LicenseRequired", {bus::Value(BusText(op_id)), bus::Value(BusText(backend)), bus::Value("null")});
}

void Emitter::EmitUpdatesAvailable(std::uint32_t count) { Send("UpdatesAvailable", {bus::Value(count)}); }

void Emitter::Send(std::string_view member, std::vector<bus::Value> args) const {
  std::shared_ptr<bus::Connection> conn;
  {
    // The pointer is copied under the lock and used after its release, so a slow send does not
    // hold up SetConn. The copy keeps the connection object alive if SetConn replaces it
    // meanwhile; that signal still goes to the old one.
    std::shared_lock lock(mu_);
    conn = conn_;
  }
  if (!conn) return;
  (void)conn->Emit(object_path_, interface_name_, member, std::move(args));  // a failed send is not reported
}

}  // namespace dbus
