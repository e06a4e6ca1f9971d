// Operations of the backend that are still being built.
#include "internal/adapter/appimage/adapter.h"

namespace appimage {

namespace {
// The one failure that every operation below returns, so callers get the same text whichever they
// call.
base::Error NotYet() { return base::Error("appimage: not available yet"); }
}  // namespace

// The parameters are unnamed because none is read: neither the arguments nor a requested stop
// changes the result.
base::Result<void> Adapter::AddRepository(std::stop_token, const std::string&, const std::string&) {
  return base::Fail(NotYet());
}
base::Result<void> Adapter::ApplyAllUpdates(std::stop_token, const std::string&) { return base::Fail(NotYet()); }
base::Result<void> Adapter::ApplyUpdate(std::stop_token, const std::string&, const std::string&) {
  return base::Fail(NotYet());
}
// A failure rather than an empty list, which would be a success and read as "no updates".
base::Result<storeapi::NullableList<storeapi::UpdateInfo>> Adapter::CheckUpdates(std::stop_token) {
  return base::Fail(NotYet());
}
// An empty optional would be a success without a package, so the failure keeps "cannot tell" apart
// from "no such package".
base::Result<std::optional<storeapi::Package>> Adapter::GetDetails(std::stop_token, const std::string&) {
  return base::Fail(NotYet());
}
base::Result<void> Adapter::Install(std::stop_token, const std::string&, const std::string&) {
  return base::Fail(NotYet());
}
// Callers must check the result before taking the list from it; a failure says nothing about which
// apps are installed.
base::Result<storeapi::NullableList<storeapi::InstalledPackage>> Adapter::ListInstalled(std::stop_token) {
  return base::Fail(NotYet());
}
base::Result<storeapi::NullableList<storeapi::Repository>> Adapter::ListRepositories(std::stop_token) {
  return base::Fail(NotYet());
}
base::Result<void> Adapter::Refresh(std::stop_token) { return base::Fail(NotYet()); }
base::Result<void> Adapter::Reinstall(std::stop_token, const std::string&, const std::string&) {
  return base::Fail(NotYet());
}
base::Result<void> Adapter::RemoveRepository(std::stop_token, const std::string&) { return base::Fail(NotYet()); }
// Fails for every query, the empty one included, so it cannot be mistaken for a search that found
// nothing.
base::Result<storeapi::NullableList<storeapi::SearchResult>> Adapter::Search(std::stop_token, const std::string&) {
  return base::Fail(NotYet());
}
base::Result<void> Adapter::ClearUpdateSource(std::stop_token, const std::string&) { return base::Fail(NotYet()); }
base::Result<void> Adapter::SetUpdateSource(std::stop_token, const std::string&, const std::string&) {
  return base::Fail(NotYet());
}

}  // namespace appimage
