// A received method call or signal, decoded from sd-bus into plain values.
#pragma once

#include <string>
#include <vector>

#include "pkg/bus/value.h"

namespace bus {

struct Message {
  std::string sender;     // unique name of the sending connection (":1.42"), "org.freedesktop.DBus" for the bus
  std::string path;       // object path
  std::string interface;  // may be empty for a method call without interface
  std::string member;     // method or signal name
  std::vector<Value> args;

  // interface + "." + member, e.g. "org.freedesktop.DBus.NameOwnerChanged".
  std::string Name() const { return interface + "." + member; }
};

}  // namespace bus
