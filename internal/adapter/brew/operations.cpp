// The package operations, the taps and the maintenance calls.
#include "internal/adapter/brew/adapter.h"
#include "internal/adapter/brew/arguments.h"
#include "internal/core/port/errors.h"

namespace brew {

base::Result<void> Adapter::Install(std::stop_token stop, const std::string& op_id, const std::string& package_id) {
  if (!available()) return base::Fail(port::ErrBackendUnavailable);
  return runOperation(stop, op_id, WithValues({"install"}, {package_id}));
}

base::Result<void> Adapter::Uninstall(std::stop_token stop, const std::string& op_id,
                                      const std::string& package_id) {
  if (!available()) return base::Fail(port::ErrBackendUnavailable);
  return runOperation(stop, op_id, WithValues({"uninstall"}, {package_id}));
}

base::Result<void> Adapter::ApplyUpdate(std::stop_token stop, const std::string& op_id,
                                        const std::string& package_id) {
  if (!available()) return base::Fail(port::ErrBackendUnavailable);
  return runOperation(stop, op_id, WithValues({"upgrade"}, {package_id}));
}

base::Result<void> Adapter::ApplyAllUpdates(std::stop_token stop, const std::string& op_id) {
  if (!available()) return base::Fail(port::ErrBackendUnavailable);
  return runOperation(stop, op_id, {"upgrade"});
}

base::Result<void> Adapter::Reinstall(std::stop_token stop, const std::string& op_id,
                                      const std::string& package_id) {
  if (!available()) return base::Fail(port::ErrBackendUnavailable);
  return runOperation(stop, op_id, WithValues({"reinstall"}, {package_id}));
}

base::Result<void> Adapter::AddRepository(std::stop_token stop, const std::string& name, const std::string& url) {
  if (!available()) return base::Fail(port::ErrBackendUnavailable);
  std::vector<std::string> values = {name};
  if (!url.empty()) values.push_back(url);
  return runPlain(stop, WithValues({"tap"}, values));
}

base::Result<void> Adapter::RemoveRepository(std::stop_token stop, const std::string& name) {
  if (!available()) return base::Fail(port::ErrBackendUnavailable);
  return runPlain(stop, WithValues({"untap"}, {name}));
}

base::Result<void> Adapter::Refresh(std::stop_token stop) {
  if (!available()) return base::Fail(port::ErrBackendUnavailable);
  return runPlain(stop, {"update"});
}

base::Result<void> Adapter::Clean(std::stop_token stop) {
  if (!available()) return base::Fail(port::ErrBackendUnavailable);
  return runPlain(stop, {"cleanup"});
}

}  // namespace brew
