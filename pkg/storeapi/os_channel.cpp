/*
 * Swaps the tag and digest of an image reference for a channel name; RefForChannel takes the
 * channel as given, without calling ValidChannel.
 */
#include "pkg/storeapi/os_channel.h"

namespace storeapi {

bool ValidChannel(std::string_view channel) {
  return channel == "stable" || channel == "beta" || channel == "canary";
}

std::string ImageBase(std::string_view image) {
  // The digest goes first, because its own colon (sha256:ab) would otherwise be taken for the
  // tag's.
  if (auto at = image.find('@'); at != std::string_view::npos) image = image.substr(0, at);
  const auto slash = image.rfind('/');
  const auto colon = image.rfind(':');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    image = image.substr(0, colon);
  }
  return std::string(image);
}

std::string RefForChannel(std::string_view image, std::string_view channel) {
  std::string base = ImageBase(image);
  if (base.empty()) return "";
  return base + ":" + std::string(channel);
}

}  // namespace storeapi
