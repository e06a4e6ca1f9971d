/*
 * Passes status reads to the OS manager and turns each changing request into a registered
 * operation that calls the manager on a registry thread. The changing calls meet in
 * StartOperation, which returns the new id without waiting for the work. Errors found before that
 * are returned directly; the manager's own arrive with the operation's completion.
 */
#include "internal/core/service/os_service.h"

#include <utility>

#include "internal/core/port/errors.h"
#include "pkg/base/quote.h"
#include "pkg/storeapi/os_channel.h"

namespace service {

OSService::OSService(port::OSManager* mgr, Operations* ops) : mgr_(mgr), ops_(ops) {}

base::Result<storeapi::OSStatus> OSService::Status(std::stop_token stop) { return mgr_->Status(stop); }

base::Result<storeapi::OSStatus> OSService::CheckUpgrade(std::stop_token stop) { return mgr_->CheckUpgrade(stop); }

base::Result<port::OpID> OSService::Upgrade(std::stop_token stop) {
  // Captures the manager and not the service, so running work does not depend on the service's
  // lifetime.
  return StartOperation(stop, storeapi::kOpOSUpgrade,
                        [mgr = mgr_](std::stop_token s, const std::string& id) { return mgr->Upgrade(s, id); });
}

base::Result<port::OpID> OSService::Rollback(std::stop_token stop) {
  return StartOperation(stop, storeapi::kOpOSRollback,
                        [mgr = mgr_](std::stop_token s, const std::string& id) { return mgr->Rollback(s, id); });
}

base::Result<port::OpID> OSService::SwitchChannel(std::stop_token stop, const std::string& channel) {
  if (!storeapi::ValidChannel(channel)) return base::Fail("unknown release channel " + base::Quote(channel));
  // Only spares a needless status read; the check that counts is repeated under the lock in
  // StartOperation.
  if (OSBusy()) return base::Fail(port::ErrOSOperationInProgress);

  base::Result<storeapi::OSStatus> status = mgr_->Status(stop);
  if (!status) return base::Fail(status.error());
  if (!status->Booted || status->Booted->Image.empty()) return base::Fail(port::ErrOSManagerUnavailable);

  // An empty target (a booted image without a base) is the manager's to refuse,
  // so the failure arrives with the operation's completion.
  const std::string target = storeapi::RefForChannel(status->Booted->Image, channel);
  // An image tagged stable with a digest, switched to canary, gives the same image tagged canary
  // without the digest.
  return StartOperation(stop, storeapi::kOpOSSwitch, [mgr = mgr_, target](std::stop_token s, const std::string& id) {
    return mgr->Switch(s, id, target);
  });
}

bool OSService::OSBusy() const {
  return ops_->HasActive(storeapi::kOpOSUpgrade) || ops_->HasActive(storeapi::kOpOSRollback) ||
         ops_->HasActive(storeapi::kOpOSSwitch);
}

base::Result<port::OpID> OSService::StartOperation(std::stop_token stop, const storeapi::OperationType& type,
                                                   ManagerWork work) {
  std::string id;
  {
    std::lock_guard lock(begin_mu_);
    if (OSBusy()) return base::Fail(port::ErrOSOperationInProgress);
    auto begun = ops_->Begin(type, "", "", storeapi::kScopeSystem);
    if (!begun) return base::Fail(begun.error());
    id = *begun;
  }
  // The lock can be released before this, because the pending record already makes OSBusy true.
  ops_->Run(stop, id, [id, work = std::move(work)](std::stop_token s) { return work(s, id); });
  return id;
}

}  // namespace service
