/*
 * Wraps the connection calls a daemon needs to start and stop serving. Nothing is kept between
 * calls, and the caller keeps the connection. Errors returned by the export and name calls gain a
 * prefix telling which step failed.
 */
#include "internal/adapter/dbus/serving.h"

#include <utility>

#include "pkg/base/quote.h"
#include "pkg/bus/introspection.h"

namespace dbus {

base::Result<void> ExportObject(bus::Connection& conn, std::string_view path, std::string_view interface,
                                std::vector<bus::Method> methods) {
  if (auto r = conn.Export(path, interface, std::move(methods)); !r) {
    return base::Fail(base::Wrap("exporting object", r.error()));
  }
  if (auto r = conn.ExportIntrospection(path, bus::PeerIntrospection(path)); !r) {
    return base::Fail(base::Wrap("exporting introspectable", r.error()));
  }
  return base::Ok();
}

base::Result<void> TakeName(bus::Connection& conn, std::string_view name) {
  auto reply = conn.RequestName(name, bus::kNameFlagDoNotQueue);
  if (!reply) return base::Fail(base::Wrap("requesting bus name", reply.error()));
  // Any other answer counts as taken, even when this same connection already owns the name, so a
  // second TakeName on the owner fails too.
  if (*reply != bus::kRequestNamePrimaryOwner) {
    return base::Fail("bus name " + base::Quote(name) + " already taken");
  }
  return base::Ok();
}

base::Result<void> ReleaseNameAndClose(bus::Connection& conn, std::string_view name, const base::Logger& logger) {
  if (auto r = conn.ReleaseName(name); !r) logger.Warn("release name failed", {{"error", r.error()}});
  return conn.Close();
}

}  // namespace dbus
