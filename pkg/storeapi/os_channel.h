// Release channels of the operating-system image and the image reference a
// channel switch targets.
#pragma once

#include <string>
#include <string_view>

namespace storeapi {

// "stable", "beta" or "canary", byte for byte (no case folding, no trimming).
bool ValidChannel(std::string_view channel);

// The image reference without its digest ("@...") and its tag (a ":" after the
// last "/"); a ":" before the last "/" belongs to a registry port and stays.
//   "quay.io/q/os:stable"            -> "quay.io/q/os"
//   "quay.io/q/os:stable@sha256:ab"  -> "quay.io/q/os"
//   "localhost:5000/q/os"            -> "localhost:5000/q/os"
std::string ImageBase(std::string_view image);

// ImageBase of `image`, ":" and the channel; empty when the base is empty.
std::string RefForChannel(std::string_view image, std::string_view channel);

}  // namespace storeapi
