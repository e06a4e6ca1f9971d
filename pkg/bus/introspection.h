// The introspection document the store daemons serve beside their objects.
#pragma once

#include <string>
#include <string_view>

namespace bus {

// The standard D-Bus object introspection document (with the standard DOCTYPE
// declaration) of a node named `node_name` listing exactly two interfaces:
// org.freedesktop.DBus.Introspectable (method Introspect, out argument "out" of
// type s) and org.freedesktop.DBus.Peer (methods Ping and GetMachineId, out
// argument "machine_uuid" of type s); no child nodes. For "/a/b" the text is:
//
//   <!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
//    "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
//   <node name="/a/b">
//    <interface name="org.freedesktop.DBus.Introspectable">
//     <method name="Introspect">
//      <arg name="out" type="s" direction="out"/>
//     </method>
//    </interface>
//    <interface name="org.freedesktop.DBus.Peer">
//     <method name="Ping"/>
//     <method name="GetMachineId">
//      <arg name="machine_uuid" type="s" direction="out"/>
//     </method>
//    </interface>
//   </node>
//
// (each line ends with "\n"; the node name is XML-escaped). Serve it with
// Connection::ExportIntrospection(path, PeerIntrospection(path)).
std::string PeerIntrospection(std::string_view node_name);

}  // namespace bus
