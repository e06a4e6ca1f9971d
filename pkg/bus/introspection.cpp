/*
 * Builds the introspection XML from fixed text, with the node name as the one inserted part,
 * escaped because it lands inside a quoted attribute.
 */
#include "pkg/bus/introspection.h"

namespace bus {

namespace {

// Escapes in a single pass and never rescans its output, so the ampersand of an entity it has just
// written is not escaped again. Apostrophes pass through unchanged, which is fine only inside
// double quotes.
std::string EscapeAttribute(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string PeerIntrospection(std::string_view node_name) {
  std::string doc =
      "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n";
  doc += "<node name=\"" + EscapeAttribute(node_name) + "\">\n";
  doc +=
      " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
      "  <method name=\"Introspect\">\n"
      "   <arg name=\"out\" type=\"s\" direction=\"out\"/>\n"
      "  </method>\n"
      " </interface>\n"
      " <interface name=\"org.freedesktop.DBus.Peer\">\n"
      "  <method name=\"Ping\"/>\n"
      "  <method name=\"GetMachineId\">\n"
      "   <arg name=\"machine_uuid\" type=\"s\" direction=\"out\"/>\n"
      "  </method>\n"
      " </interface>\n"
      "</node>\n";
  return doc;
}

}  // namespace bus
