/*
 * Sets up the clients for the system bus and implements the OS calls. The two targets share
 * service name and bus kind and differ in object path and interface. Each OS method sends its
 * request through Call and hands the result straight to a reply reader, which also adds the error
 * context.
 */
#include <utility>

#include "pkg/storeapi/client/client.h"
#include "pkg/storeapi/client/reply.h"

namespace storeapi {

Target SystemStoreTarget() {
  return Target{kSystemServiceName, kSystemObjectPath, kSystemInterface, bus::BusKind::kSystem};
}

Target SystemOSTarget() {
  return Target{kSystemServiceName, kSystemOSObjectPath, kSystemOSInterface, bus::BusKind::kSystem};
}

base::Result<std::unique_ptr<SystemClient>> NewSystemClient() { return NewClient<SystemClient>(SystemStoreTarget()); }

base::Result<std::unique_ptr<SystemOSClient>> NewSystemOSClient() {
  return NewClient<SystemOSClient>(SystemOSTarget());
}

// The member is both the method called and part of the error context, so a failed CheckUpgrade
// reads "os CheckUpgrade: ..." and undecodable JSON "os CheckUpgrade unmarshal: ...".
base::Result<OSStatus> SystemOSClient::StatusCall(std::stop_token stop, const std::string& member) {
  return reply::JSONReply<OSStatus>("os " + member, Call(stop, member));
}

base::Result<OSStatus> SystemOSClient::Status(std::stop_token stop) { return StatusCall(stop, "Status"); }

base::Result<OSStatus> SystemOSClient::CheckUpgrade(std::stop_token stop) { return StatusCall(stop, "CheckUpgrade"); }

base::Result<std::string> SystemOSClient::Upgrade(std::stop_token stop) {
  return reply::TextReply("os upgrade", Call(stop, "Upgrade"));
}

base::Result<std::string> SystemOSClient::Rollback(std::stop_token stop) {
  return reply::TextReply("os rollback", Call(stop, "Rollback"));
}

base::Result<std::string> SystemOSClient::SwitchChannel(std::stop_token stop, const std::string& channel) {
  return reply::TextReply("os switch channel", Call(stop, "SwitchChannel", {channel}));
}

}  // namespace storeapi
