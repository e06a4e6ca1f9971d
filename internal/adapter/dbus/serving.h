// What both daemons' store servers do on the bus they serve on: export the
// store object, then take the well-known name, so that a call that made the
// bus start the daemon finds the object; give the name back when they stop.
#pragma once

#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/logger.h"
#include "pkg/bus/connection.h"

namespace dbus {

// Exports `methods` as `interface` at `path`, with an introspection document
// that lists only the standard interfaces. Fails with "exporting object: ..."
// or "exporting introspectable: ...".
base::Result<void> ExportObject(bus::Connection& conn, std::string_view path, std::string_view interface,
                                std::vector<bus::Method> methods);

// Takes `name` on `conn` without queueing for it. Fails with
// "requesting bus name: <cause>", or with "bus name %q already taken" when
// another connection owns it.
base::Result<void> TakeName(bus::Connection& conn, std::string_view name);

// Gives `name` back (a failure is only logged, as "release name failed") and
// closes `conn`; returns the failure of the close.
base::Result<void> ReleaseNameAndClose(bus::Connection& conn, std::string_view name, const base::Logger& logger);

}  // namespace dbus
