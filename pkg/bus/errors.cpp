/*
 * Packs a D-Bus error name into an error's payload and reads it back out.
 */
#include "pkg/bus/errors.h"

namespace bus {

const base::Error ErrCanceled("context canceled");
const base::Error ErrClosed("bus connection closed");

base::Error MakeError(std::string name, std::string message) {
  // Copies rather than moves, because the payload below still takes both strings.
  std::string text = message.empty() ? name : message;
  return base::Error::WithPayload(std::move(text), ErrorInfo{std::move(name), std::move(message)});
}

std::string ErrorName(const base::Error& err) {
  const ErrorInfo* info = err.As<ErrorInfo>();
  return info != nullptr ? info->name : std::string();
}

}  // namespace bus
