// The operation signals of a store daemon, as a client receives them.
//
// A daemon sends four signals from its object, as members of its interface:
// "OperationProgress" (s id, d fraction, s message), "OperationCompleted"
// (s id, b success, s error text), "UpdatesAvailable" (u count) and
// "LicenseRequired" (s id, s backend, s package names as a JSON array).
// DispatchOperationSignal hands one received signal to the matching handler.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/bus/message.h"
#include "pkg/storeapi/records.h"

namespace storeapi {

using OperationProgressHandler =
    std::function<void(const std::string& op_id, double fraction, const std::string& message)>;
using OperationCompletedHandler =
    std::function<void(const std::string& op_id, bool success, const std::string& message)>;
using UpdatesAvailableHandler = std::function<void(std::uint32_t count)>;
using LicenseRequiredHandler =
    std::function<void(const std::string& op_id, const Backend& backend, const std::vector<std::string>& packages)>;

// Any handler may be empty: its signal is then ignored.
struct OperationHandlers {
  OperationProgressHandler progress;
  OperationCompletedHandler completed;
  UpdatesAvailableHandler updates;
  LicenseRequiredHandler license;
};

// Calls the handler for `signal` when its name is `interface_name` + "." + one of
// the four members and it carries at least the values that member needs. Values
// of an unexpected type read as empty text, 0 or false; extra values are
// ignored; package names that do not decode give the names that did (none when
// the text is not a JSON array). Every other signal is ignored.
void DispatchOperationSignal(const bus::Message& signal, std::string_view interface_name,
                             const OperationHandlers& handlers);

}  // namespace storeapi
