// Errors of the bus layer and D-Bus error names.
//
// A D-Bus error reply that a call receives becomes a base::Error whose text is
// the error's message (the name when the message is empty) and which carries an
// ErrorInfo payload; ErrorName() finds that name again through any wrapping.
// A method handler that returns an error makes the layer reply with the name of
// an ErrorInfo attached to that very error (not to one of its causes), else with
// org.freedesktop.DBus.Error.Failed and the error's text.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace bus {

inline constexpr std::string_view kErrorFailed = "org.freedesktop.DBus.Error.Failed";
inline constexpr std::string_view kErrorUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr std::string_view kErrorUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
inline constexpr std::string_view kErrorUnknownObject = "org.freedesktop.DBus.Error.UnknownObject";
inline constexpr std::string_view kErrorNoSuchObject = "org.freedesktop.DBus.Error.NoSuchObject";
inline constexpr std::string_view kErrorInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr std::string_view kErrorServiceUnknown = "org.freedesktop.DBus.Error.ServiceUnknown";
inline constexpr std::string_view kErrorNameHasNoOwner = "org.freedesktop.DBus.Error.NameHasNoOwner";
inline constexpr std::string_view kErrorNoReply = "org.freedesktop.DBus.Error.NoReply";
inline constexpr std::string_view kErrorAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";

// Payload of an error that is (or is to become) a D-Bus error reply.
struct ErrorInfo {
  std::string name;
  std::string message;
};

// An error with a D-Bus error name; its text is `message`, or `name` when the message is empty.
base::Error MakeError(std::string name, std::string message);

// The D-Bus error name of the first ErrorInfo in the error's chain; empty when there is none.
std::string ErrorName(const base::Error& err);

// Returned, unwrapped, by a call whose stop_token was signalled: "context canceled".
extern const base::Error ErrCanceled;
// Returned, unwrapped, by any operation on a connection that is closed or lost: "bus connection closed".
extern const base::Error ErrClosed;

}  // namespace bus
