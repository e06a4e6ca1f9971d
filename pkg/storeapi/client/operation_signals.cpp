/*
 * Routes one bus message to at most one callback. The interface is compared first, then the member
 * name picks a branch, which tests its handler and the argument count before reading arguments by
 * position. Nothing is kept between calls, and the handler runs inside the call.
 */
#include "pkg/storeapi/client/operation_signals.h"

#include "pkg/storeapi/json.h"

namespace storeapi {
namespace {

std::string Text(const bus::Value& v) { return v.GetOr<std::string>(""); }

std::vector<std::string> PackageNames(const bus::Value& v) {
  std::vector<std::string> names;
  // A text that is not an array of strings is no error: keep what decoded.
  (void)UnmarshalInto(Text(v), names);
  return names;
}

}  // namespace

void DispatchOperationSignal(const bus::Message& signal, std::string_view interface_name,
                             const OperationHandlers& h) {
  if (signal.interface != interface_name) return;
  const std::string& m = signal.member;
  const std::vector<bus::Value>& a = signal.args;
  if (m == "OperationProgress") {
    // Calling an empty std::function throws and indexing past the end is undefined, so both tests
    // must come first.
    if (h.progress && a.size() >= 3) h.progress(Text(a[0]), a[1].GetOr<double>(0), Text(a[2]));
  } else if (m == "OperationCompleted") {
    if (h.completed && a.size() >= 3) h.completed(Text(a[0]), a[1].GetOr<bool>(false), Text(a[2]));
  } else if (m == "UpdatesAvailable") {
    if (h.updates && a.size() >= 1) h.updates(a[0].GetOr<std::uint32_t>(0));
  } else if (m == "LicenseRequired") {
    if (h.license && a.size() >= 3) h.license(Text(a[0]), Text(a[1]), PackageNames(a[2]));
  }
}

}  // namespace storeapi
