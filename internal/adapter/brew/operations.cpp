// The package operations, the taps and the maintenance calls.
#include "internal/adapter/brew/adapter.h"
#include "internal/adapter/brew/arguments.h"
#include "internal/core/port/errors.h"

namespace brew {

// Homebrew reads an id of another form as a file or an address and loads what
// it finds there, so such an id is no package and nothing runs for it.
base::Result<void> Adapter::runPackageOperation(std::stop_token stop, const std::string& op_id, const char* word,
                                                const std::string& package_id) const {
  // The backend check comes before the id check, so without Homebrew even a malformed id gives
  // ErrBackendUnavailable and not ErrPackageNotFound.
  if (!available()) return base::Fail(port::ErrBackendUnavailable);
  if (!IsPackageName(package_id)) return base::Fail(base::WithDetail(port::ErrPackageNotFound, package_id));
  // The command word and the id go in as separate lists, so the id is marked as a value and not as
  // a fixed part of the command.
  return runOperation(stop, op_id, WithValues({word}, {package_id}));
}

base::Result<void> Adapter::Install(std::stop_token stop, const std::string& op_id, const std::string& package_id) {
  return runPackageOperation(stop, op_id, "install", package_id);
}

base::Result<void> Adapter::Uninstall(std::stop_token stop, const std::string& op_id,
                                      const std::string& package_id) {
  return runPackageOperation(stop, op_id, "uninstall", package_id);
}

base::Result<void> Adapter::ApplyUpdate(std::stop_token stop, const std::string& op_id,
                                        const std::string& package_id) {
  // Homebrew's word for bringing one package up to date is "upgrade"; "update", which Refresh
  // runs, only renews Homebrew and its package definitions.
  return runPackageOperation(stop, op_id, "upgrade", package_id);
}

// There is no id to check here, so this bypasses runPackageOperation and has to test for the
// backend itself. "upgrade" without a name covers all outdated packages.
base::Result<void> Adapter::ApplyAllUpdates(std::stop_token stop, const std::string& op_id) {
  if (!available()) return base::Fail(port::ErrBackendUnavailable);
  return runOperation(stop, op_id, {"upgrade"});
}

base::Result<void> Adapter::Reinstall(std::stop_token stop, const std::string& op_id,
                                      const std::string& package_id) {
  return runPackageOperation(stop, op_id, "reinstall", package_id);
}

base::Result<void> Adapter::AddRepository(std::stop_token stop, const std::string& name, const std::string& url) {
  if (!available()) return base::Fail(port::ErrBackendUnavailable);
  std::vector<std::string> values = {name};
  // An empty url is left out, not passed as an empty argument. Given a name alone, "brew tap"
  // works out the address from the "user/repo" form.
  if (!url.empty()) values.push_back(url);
  return runPlain(stop, WithValues({"tap"}, values));
}

base::Result<void> Adapter::RemoveRepository(std::stop_token stop, const std::string& name) {
  if (!available()) return base::Fail(port::ErrBackendUnavailable);
  return runPlain(stop, WithValues({"untap"}, {name}));
}

base::Result<void> Adapter::Refresh(std::stop_token stop) {
  if (!available()) return base::Fail(port::ErrBackendUnavailable);
  // Like the tap calls, this has no operation id, so it goes through runPlain and not
  // runOperation.
  return runPlain(stop, {"update"});
}

base::Result<void> Adapter::Clean(std::stop_token stop) {
  if (!available()) return base::Fail(port::ErrBackendUnavailable);
  return runPlain(stop, {"cleanup"});
}

}  // namespace brew
