/*
 * Builds errors that carry their errno as a typed payload, which Passes reads back to tell a
 * passing cause from a final one, so rewording a message does not change what is retried.
 */
#include "internal/adapter/appimage/passing.h"

#include <cerrno>

#include "internal/adapter/storage/database.h"
#include "internal/platform/atomic_file.h"

namespace appimage {

namespace {

struct Errno {
  int number;
};

}  // namespace

base::Error ErrnoFailure(const std::string& context, int number) {
  return base::Error::WithPayload(context + ": " + platform::SystemErrorText(number), Errno{number});
}

bool Passes(const base::Error& error) {
  if (storage::IsBusy(error)) return true;
  const Errno* cause = error.As<Errno>();
  return cause != nullptr && (cause->number == EBUSY || cause->number == EINTR || cause->number == EAGAIN);
}

}  // namespace appimage
