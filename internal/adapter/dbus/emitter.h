// The operation signals of one exported object.
//
// Emitter turns the four OperationEmitter calls into D-Bus signals sent from
// one object path as members of one interface, without destination:
//
//   "OperationProgress"  (s operation id, d fraction, s message)
//   "OperationCompleted" (s operation id, b success, s error text, empty on success)
//   "LicenseRequired"    (s operation id, s backend, s package names as a JSON array)
//   "UpdatesAvailable"   (u count)
//
// Until the owning bus server hands over its connection (SetConn), every
// signal is dropped silently; afterwards a failed send is ignored. The emitter
// does not own the connection: the server that opened it closes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/port/emitter.h"
#include "pkg/bus/connection.h"

namespace dbus {

class Emitter final : public port::OperationEmitter {
 public:
  Emitter(std::string object_path, std::string interface_name);

  // Sends the signals on `conn` from now on, replacing any earlier connection.
  void SetConn(std::shared_ptr<bus::Connection> conn);

  void EmitProgress(const std::string& op_id, double fraction, const std::string& message) override;
  void EmitCompleted(const std::string& op_id, bool success, const std::string& error) override;
  void EmitLicenseRequired(const std::string& op_id, const std::string& backend,
                           const std::vector<std::string>& packages) override;
  // As above; an absent list travels as the JSON literal null.
  void EmitLicenseRequired(const std::string& op_id, const std::string& backend,
                           const std::optional<std::vector<std::string>>& packages);
  void EmitUpdatesAvailable(std::uint32_t count) override;

  const std::string& ObjectPath() const { return object_path_; }
  const std::string& InterfaceName() const { return interface_name_; }

 private:
  void Send(std::string_view member, std::vector<bus::Value> args) const;

  const std::string object_path_;
  const std::string interface_name_;

  mutable std::shared_mutex mu_;  // guards conn_; never held while sending
  std::shared_ptr<bus::Connection> conn_;
};

}  // namespace dbus
