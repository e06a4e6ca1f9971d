// The status document of "bootc status --format=json", as far as the store
// reads it: the booted, staged and rollback deployments, and the update that
// bootc has cached for the booted one.
#pragma once

#include <string_view>

#include "pkg/base/error.h"
#include "pkg/storeapi/records.h"

namespace bootc {

// The OSStatus of a status document. Keys not read are ignored and null counts
// as absent; a value of another type than expected fails. An update is
// available when the booted deployment's cached update has a digest that is
// not empty and differs from the booted image's digest.
base::Result<storeapi::OSStatus> DecodeStatus(std::string_view json);

}  // namespace bootc
