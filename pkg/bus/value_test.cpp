#include "pkg/bus/value.h"

#include <gtest/gtest.h>

#include "pkg/bus/errors.h"
#include "pkg/bus/introspection.h"

namespace bus {
namespace {

TEST(ValueTest, BasicSignatures) {
  EXPECT_EQ(Value(true).Signature(), "b");
  EXPECT_EQ(Value(uint8_t{1}).Signature(), "y");
  EXPECT_EQ(Value(int16_t{1}).Signature(), "n");
  EXPECT_EQ(Value(uint16_t{1}).Signature(), "q");
  EXPECT_EQ(Value(1).Signature(), "i");
  EXPECT_EQ(Value(1u).Signature(), "u");
  EXPECT_EQ(Value(int64_t{1}).Signature(), "x");
  EXPECT_EQ(Value(uint64_t{1}).Signature(), "t");
  EXPECT_EQ(Value(0.5).Signature(), "d");
  EXPECT_EQ(Value("text").Signature(), "s");
  EXPECT_EQ(Value(std::string("text")).Signature(), "s");
  EXPECT_EQ(Value(ObjectPath{"/a"}).Signature(), "o");
  EXPECT_EQ(Value(TypeSignature{"as"}).Signature(), "g");
  EXPECT_EQ(Value(Variant(Value(1u))).Signature(), "v");
}

TEST(ValueTest, ContainerSignatures) {
  EXPECT_EQ(StringArray({}).Signature(), "as");
  EXPECT_EQ(Value(Array{"(ss)", {}}).Signature(), "a(ss)");
  EXPECT_EQ(Value(Dict{"s", "v", {}}).Signature(), "a{sv}");
  Value subject(Struct{{Value("system-bus-name"),
                        Value(Dict{"s", "v", {{Value("name"), Value(Variant(Value(":1.5")))}}})}});
  EXPECT_EQ(subject.Signature(), "(sa{sv})");
  Value result(Struct{{Value(true), Value(false), Value(Dict{"s", "s", {}})}});
  EXPECT_EQ(result.Signature(), "(bba{ss})");
  EXPECT_EQ(SignatureOf({Value("app"), Value(0u), Value("icon"), StringArray({"default", "Open"}),
                         Value(Dict{"s", "v", {}}), Value(-1)}),
            "susasa{sv}i");
}

TEST(ValueTest, GetAndGetOr) {
  Value s("hello");
  ASSERT_NE(s.Get<std::string>(), nullptr);
  EXPECT_EQ(*s.Get<std::string>(), "hello");
  EXPECT_EQ(s.Get<uint32_t>(), nullptr);
  EXPECT_EQ(s.GetOr<double>(0), 0.0);
  EXPECT_EQ(Value(0.25).GetOr<double>(0), 0.25);
  EXPECT_EQ(Value(7u).GetOr<uint32_t>(0), 7u);
  EXPECT_EQ(Value(7).GetOr<uint32_t>(0), 0u);  // an int32 is not a uint32
  EXPECT_EQ(Value(1u).GetOr<std::string>(""), "");
  EXPECT_TRUE(Value(true).GetOr<bool>(false));
}

TEST(ValueTest, StringsAndDicts) {
  Value names = StringArray({"a", "b"});
  auto texts = ToStrings(names);
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(*texts, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(ToStrings(Value("a")).has_value());
  EXPECT_FALSE(ToStrings(Value(Array{"u", {Value(1u)}})).has_value());

  Dict hints{"s", "v", {{Value("desktop-entry"), Value(Variant(Value("io.quillmoor.Store")))}}};
  const Value* entry = hints.Find("desktop-entry");
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(entry->Get<Variant>(), nullptr);
  EXPECT_EQ(entry->Get<Variant>()->inner(), Value("io.quillmoor.Store"));
  EXPECT_EQ(hints.Find("other"), nullptr);
}

TEST(ValueTest, Equality) {
  EXPECT_EQ(Value("a"), Value("a"));
  EXPECT_NE(Value("a"), Value(ObjectPath{"a"}));
  EXPECT_NE(Value(1), Value(1u));
  EXPECT_EQ(StringArray({"x"}), Value(Array{"s", {Value("x")}}));
  EXPECT_NE(Value(Array{"s", {}}), Value(Array{"u", {}}));
  EXPECT_EQ(Value(Variant(Value(2u))), Value(Variant(Value(2u))));
  EXPECT_NE(Value(Variant(Value(2u))), Value(Variant(Value(2))));
}

TEST(ValueTest, Text) {
  Value v(Struct{{Value(true), Value("q\"x"), StringArray({"a"}), Value(Dict{"s", "v", {{Value("k"), Value(Variant(Value(3u)))}}}),
                  Value(uint8_t{200})}});
  EXPECT_EQ(ToText(v), "(true, \"q\\\"x\", [\"a\"], {\"k\": <3>}, 200)");
}

TEST(ErrorsTest, MakeErrorAndName) {
  base::Error e = MakeError("org.example.Error.Nope", "no way");
  EXPECT_EQ(e.Text(), "no way");
  EXPECT_EQ(ErrorName(e), "org.example.Error.Nope");
  base::Error wrapped = base::Wrap("search", e);
  EXPECT_EQ(wrapped.Text(), "search: no way");
  EXPECT_EQ(ErrorName(wrapped), "org.example.Error.Nope");
  EXPECT_EQ(ErrorName(base::Error("plain")), "");
  EXPECT_EQ(MakeError("org.example.Error.Empty", "").Text(), "org.example.Error.Empty");
  EXPECT_EQ(ErrCanceled.Text(), "context canceled");
  EXPECT_EQ(ErrClosed.Text(), "bus connection closed");
}

TEST(IntrospectionTest, PeerDocument) {
  EXPECT_EQ(PeerIntrospection("/io/quillmoor/Store/User"),
            "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
            "<node name=\"/io/quillmoor/Store/User\">\n"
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
            "</node>\n");
  EXPECT_NE(PeerIntrospection("/a\"b").find("<node name=\"/a&quot;b\">"), std::string::npos);
}

}  // namespace
}  // namespace bus
