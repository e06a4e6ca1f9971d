// Internal: conversion between sd_bus_message bodies and Values.
// Only the connection's loop thread calls these (sd-bus objects are not thread-safe).
#pragma once

#include <systemd/sd-bus.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/bus/message.h"
#include "pkg/bus/value.h"

namespace bus::internal {

// Text of a negative errno value returned by sd-bus.
std::string ErrnoText(int negative_errno);

// Appends the values to the message body; a negative errno on failure
// (for example a value that does not fit its container's element type).
int AppendValues(sd_bus_message* m, const std::vector<Value>& values);

// An upper bound of the bytes the values take in a message body (padding
// counted at its widest).
std::size_t EncodedSizeBound(const std::vector<Value>& values);

// True when every text in the values (also inside containers) is valid UTF-8 without NUL,
// as D-Bus requires; sd-bus refuses to encode other texts.
bool TextsAreValid(const std::vector<Value>& values);

// Reads the whole body from the current position.
base::Result<std::vector<Value>> ReadBody(sd_bus_message* m);

// The top-level arguments of a received message, viewed in it: texts (s, o,
// g) as they are, other values empty. Valid while the message lives.
base::Result<std::vector<std::string_view>> TextViews(sd_bus_message* m);

// Header fields and body of a received method call or signal.
base::Result<Message> DecodeMessage(sd_bus_message* m);

}  // namespace bus::internal
