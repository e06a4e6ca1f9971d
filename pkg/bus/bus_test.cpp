// Integration tests of pkg/bus against a private dbus-daemon.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/bus/call_scheduler.h"
#include "pkg/bus/connection.h"
#include "pkg/bus/introspection.h"
#include "testing/command.h"
#include "testing/daemon_process.h"
#include "testing/gate.h"
#include "testing/patience.h"
#include "testing/private_bus.h"
#include "testing/silent_bus.h"

namespace bus {
namespace {

using namespace std::chrono_literals;
using testing_support::BusType;
using testing_support::kPatience;
using testing_support::PrivateBus;
using testing_support::RunCommand;
using testing_support::ScopedEnv;

// The name and the interface share one text but fill different parts of a call: kName is its
// destination, kIface the interface on the object.
constexpr char kName[] = "org.example.Test";
constexpr char kPath[] = "/org/example/Test";
constexpr char kIface[] = "org.example.Test";

// Measured on the steady clock, so a change of the system time has no effect. The cast drops the
// fraction: 299.9 ms gives 299 ms, which a check for at least 300 ms refuses.
std::chrono::milliseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

// Gives each test a bus of its own with two connections: server_ exports the test object and
// client_ calls it. Handlers run on other threads than the test, so what they share with it is
// atomic, guarded by mu_ or kept in the gate.
class BusTest : public ::testing::Test {
 protected:
  // The gate is closed before there is a bus, so no "Wait" or "Hold" call can pass it until a test
  // or TearDown opens it.
  void SetUp() override {
    gate_.Close();
    StartBus(BusType::kSession);
  }

  // Can be called again for a bus of another type, once the connections to the earlier bus are
  // closed and released; the assignment to bus_ then destroys the earlier bus.
  void StartBus(BusType type) {
    auto b = PrivateBus::Start(type);
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    bus_ = std::move(*b);
    server_ = Open();
    client_ = Open();
    ASSERT_TRUE(server_ && client_);
  }

  // The order matters: with the gate still closed, handlers blocked there would never return and
  // the last loop would not end. Handlers use the fixture's members, so it must not be destroyed
  // while one of them runs.
  void TearDown() override {
    gate_.Open();  // let blocked handlers finish
    // The connections are null if StartBus failed before or while opening them, and googletest
    // calls TearDown in that case too. The results are dropped because a test may already have
    // closed the connection or stopped the bus.
    if (client_) (void)client_->Close();
    if (server_) (void)server_->Close();
    // Give handler threads that were released a moment to post their (dropped) replies.
    while (running_handlers_ > 0) std::this_thread::sleep_for(5ms);
  }

  // Returns null after recording the failure. ASSERT_TRUE cannot be used here, as it needs a
  // function that returns void.
  std::shared_ptr<Connection> Open() {
    auto c = Connection::Open(bus_->Address());
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? *c : nullptr;
  }

  // Exports the test interface on the server and takes the test name.
  void ExportTestObject() {
    // Each entry holds the member, the signature of its arguments, the signature of its reply and
    // the handler. Calls with other arguments are answered with kErrorInvalidArgs, so the handlers
    // take call.args[0] without looking at the size.
    std::vector<Method> methods = {
        {"Echo", "s", "s",
         [](const Message& call) -> base::Result<std::vector<Value>> {
           return std::vector<Value>{Value("echo:" + call.args[0].GetOr<std::string>(""))};
         }},
        {"Whoami", "", "s",
         [](const Message& call) -> base::Result<std::vector<Value>> { return std::vector<Value>{Value(call.sender)}; }},
        {"Nothing", "", "", [](const Message&) -> base::Result<std::vector<Value>> { return std::vector<Value>{}; }},
        {"Fail", "s", "",
         [](const Message& call) -> base::Result<std::vector<Value>> {
           return base::Fail(call.args[0].GetOr<std::string>(""));
         }},
        {"FailNamed", "", "",
         [](const Message&) -> base::Result<std::vector<Value>> {
           // This error is the handler's own result, not the cause of another, so its name becomes
           // the name of the error reply.
           return base::Fail(MakeError("org.example.Error.Custom", "custom failure"));
         }},
        {"FailWrapped", "", "",
         [](const Message&) -> base::Result<std::vector<Value>> {
           return base::Fail(base::Wrap("context", MakeError("org.example.Error.Inner", "inner")));
         }},
        {"BadText", "", "s",
         [](const Message&) -> base::Result<std::vector<Value>> { return std::vector<Value>{Value("bad \xff text")}; }},
        {"BadError", "", "",
         [](const Message&) -> base::Result<std::vector<Value>> { return base::Fail("bad \xff error"); }},
        {"Big", "u", "s",
         [](const Message& call) -> base::Result<std::vector<Value>> {
           return std::vector<Value>{Value(std::string(call.args[0].GetOr<uint32_t>(0), 'x'))};
         }},
        {"FailBig", "u", "",
         [](const Message& call) -> base::Result<std::vector<Value>> {
           return base::Fail(std::string(call.args[0].GetOr<uint32_t>(0), 'e'));
         }},
        {"BadReply", "", "s",
         [](const Message&) -> base::Result<std::vector<Value>> { return std::vector<Value>{Value(1u)}; }},
        {"Sleep", "u", "",
         [this](const Message& call) -> base::Result<std::vector<Value>> {
           // Raised on entry and lowered on the way out, so a test or TearDown can wait until no
           // handler uses the fixture.
           ++running_handlers_;
           std::this_thread::sleep_for(std::chrono::milliseconds(call.args[0].GetOr<uint32_t>(0)));
           --running_handlers_;
           return std::vector<Value>{};
         }},
        {"Wait", "", "s",
         [this](const Message&) -> base::Result<std::vector<Value>> {
           // Raised before waiting_, so once a test has seen waiting_ rise, running_handlers_
           // counts this handler too and stays above zero until it has passed the gate.
           ++running_handlers_;
           ++waiting_;
           gate_.Pass();
           --running_handlers_;
           return std::vector<Value>{Value("released")};
         }},
        {"Hold", "", "s",
         [this](const Message&) -> base::Result<std::vector<Value>> {  // "Wait" as another member
           ++running_handlers_;
           ++waiting_;
           gate_.Pass();
           --running_handlers_;
           return std::vector<Value>{Value("released")};
         }},
        {"Uid", "", "u",
         [this](const Message& call) -> base::Result<std::vector<Value>> {
           // The user id is looked up by the sender's unique name, which the bus itself writes
           // into each message, so the caller cannot state another one.
           auto uid = server_->GetConnectionUnixUser({}, call.sender);
           if (!uid) return std::unexpected(uid.error());
           return std::vector<Value>{Value(*uid)};
         }},
        {"Basic", "ybnqiuxtdsogv", "ybnqiuxtdsogv",
         [](const Message& call) -> base::Result<std::vector<Value>> { return call.args; }},
        {"Notify", "susssasa{sv}i", "u",
         [this](const Message& call) -> base::Result<std::vector<Value>> {
           // Handlers run on another thread than the test that reads received_ afterwards.
           std::lock_guard lock(mu_);
           received_ = call.args;
           return std::vector<Value>{Value(42u)};
         }},
        {"CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})",
         [this](const Message& call) -> base::Result<std::vector<Value>> {
           std::lock_guard lock(mu_);
           received_ = call.args;
           return std::vector<Value>{
               Value(Struct{{Value(true), Value(false), Value(Dict{"s", "s", {{Value("k"), Value("v")}}})}})};
         }},
    };
    // The object is exported before the name is taken, so whoever finds the name owned also finds
    // the object behind it.
    auto exported = server_->Export(kPath, kIface, std::move(methods));
    ASSERT_TRUE(exported.has_value()) << exported.error().Text();
    // Without queueing, a name that is already taken gives another reply code at once, which the
    // check below then reports.
    auto reply = server_->RequestName(kName, kNameFlagDoNotQueue);
    ASSERT_TRUE(reply.has_value()) << reply.error().Text();
    ASSERT_EQ(*reply, kRequestNamePrimaryOwner);
  }

  // Holds every slow thread the test's user may have with "Wait" and "Hold"
  // calls (the calls of one member hold at most half of them), which end once
  // the gate opens.
  std::vector<std::thread> HoldTheUsersThreads() {
    // Each of these threads blocks in its call until the handler returns, so a test must open the
    // gate before it joins them. The wait below counts arrivals since the fixture was made, so it
    // is exact only if the test has made no "Wait" or "Hold" call before.
    std::vector<std::thread> held;
    for (std::size_t i = 0; i < kCallThreadsPerUser; ++i) {
      // The index is copied because the loop goes on changing it while the new thread starts.
      held.emplace_back([&, i] { (void)CallTest(client_, i % 2 == 0 ? "Wait" : "Hold"); });
    }
    while (waiting_ < static_cast<int>(kCallThreadsPerUser)) std::this_thread::sleep_for(5ms);
    return held;
  }

  // The default stop token has no stop source and so never cancels the call.
  base::Result<std::vector<Value>> CallTest(const std::shared_ptr<Connection>& conn, const std::string& member,
                                            std::vector<Value> args = {}, std::stop_token stop = {}) {
    return conn->Call(stop, {kName, kPath, kIface, member, std::move(args)});
  }

  // Whether `n` handlers of "Wait" have come to wait at the gate.
  bool WaitingReach(int n) const {
    // The deadline turns a missing arrival into a failed check: were handlers run one at a time,
    // waiting_ would stay at 1 with the gate closed, and a loop without a limit would hang.
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (waiting_ < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Declared before the connections and so destroyed after them.
  std::unique_ptr<PrivateBus> bus_;
  std::shared_ptr<Connection> server_;
  std::shared_ptr<Connection> client_;
  testing_support::Gate gate_;  // where "Wait" waits until the test opens it
  // Calls of "Sleep", "Wait" and "Hold" that are inside their handler now.
  std::atomic<int> running_handlers_{0};
  // Counts arrivals at the gate and is never lowered, so it does not tell how many handlers are
  // still waiting there.
  std::atomic<int> waiting_{0};
  // Guards received_.
  std::mutex mu_;
  // Arguments of the latest "Notify" or "CheckAuthorization" call, as the handler got them.
  std::vector<Value> received_;
};

TEST_F(BusTest, UniqueNames) {
  // Searching backwards from position 0 can match only there, so this tests for the prefix of a
  // unique name.
  EXPECT_EQ(server_->UniqueName().rfind(":1.", 0), 0u);
  EXPECT_NE(server_->UniqueName(), client_->UniqueName());
  EXPECT_EQ(server_->Address(), bus_->Address());
  EXPECT_TRUE(server_->IsOpen());
}

TEST_F(BusTest, MethodCallRoundTrip) {
  ExportTestObject();
  auto reply = CallTest(client_, "Echo", {Value("hello")});
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  ASSERT_EQ(reply->size(), 1u);
  EXPECT_EQ((*reply)[0], Value("echo:hello"));

  auto who = CallTest(client_, "Whoami");
  ASSERT_TRUE(who.has_value()) << who.error().Text();
  // The handler returns the sender it was given, which must be the unique name of the calling
  // connection.
  EXPECT_EQ((*who)[0], Value(client_->UniqueName()));

  auto nothing = CallTest(client_, "Nothing");
  ASSERT_TRUE(nothing.has_value()) << nothing.error().Text();
  // A reply without values is a success holding an empty vector, not an error.
  EXPECT_TRUE(nothing->empty());
}

TEST_F(BusTest, BasicTypesRoundTrip) {
  ExportTestObject();
  // One value for each type of the signature, in its order. Several fit only their own width or
  // sign: 65000 is too large for int16, 4000000000 for int32 and 18000000000000000000 for int64,
  // so a mix-up of types would change them. 0.125 is exact in binary, so it can be compared for
  // equality.
  std::vector<Value> args = {Value(uint8_t{250}),
                             Value(true),
                             Value(int16_t{-12}),
                             Value(uint16_t{65000}),
                             Value(-70000),
                             Value(4000000000u),
                             Value(int64_t{-9000000000}),
                             Value(uint64_t{18000000000000000000ull}),
                             Value(0.125),
                             Value("ünïcode text"),
                             Value(ObjectPath{"/a/b"}),
                             Value(TypeSignature{"a{sv}"}),
                             Value(Variant(StringArray({"x", "y"})))};
  auto reply = CallTest(client_, "Basic", args);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  // Value comparison covers the whole list, so a value lost, added or moved on either leg fails
  // here.
  EXPECT_EQ(*reply, args);
}

TEST_F(BusTest, NotificationShapedCall) {
  ExportTestObject();
  // The arguments have the shape of a desktop notification: name, id to replace, icon, title,
  // body, a list of actions, a dictionary of hints and a time-out. Nested containers and an int32
  // of -1 thus travel in one call.
  std::vector<Value> args = {
      Value("Quillmoor Store"),
      Value(0u),
      Value("system-software-update"),
      Value("2 updates available"),
      Value("\n<b>flatpak</b>: 2"),
      StringArray({"default", "Open"}),
      Value(Dict{"s", "v", {{Value("desktop-entry"), Value(Variant(Value("io.quillmoor.Store")))}}}),
      Value(-1),
  };
  auto reply = CallTest(client_, "Notify", args);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ(*reply, std::vector<Value>{Value(42u)});
  // The reply has arrived, but received_ was written on a handler's thread, so it is still read
  // under the lock.
  std::lock_guard lock(mu_);
  EXPECT_EQ(received_, args);
  // Derived from the values that arrived, so it shows that their types survived as well as their
  // contents.
  EXPECT_EQ(SignatureOf(received_), "susssasa{sv}i");
}

TEST_F(BusTest, PolkitShapedCall) {
  ExportTestObject();
  // The shape of polkit's CheckAuthorization: a subject, an action, details, flags and a
  // cancellation id. The details are empty, yet they must go out as a{ss}; the element types come
  // from the Dict itself, since there is no entry to take them from.
  std::vector<Value> args = {
      Value(Struct{{Value("system-bus-name"),
                    Value(Dict{"s", "v", {{Value("name"), Value(Variant(Value(client_->UniqueName())))}}})}}),
      Value("io.quillmoor.store.manage-system"),
      Value(Dict{"s", "s", {}}),
      Value(1u),
      Value(""),
  };
  auto reply = CallTest(client_, "CheckAuthorization", args);
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  ASSERT_EQ(reply->size(), 1u);
  EXPECT_EQ((*reply)[0].Signature(), "(bba{ss})");
  // Get gives a pointer that is null when the value has another type, so it is checked before use.
  const Struct* result = (*reply)[0].Get<Struct>();
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->fields[0], Value(true));
  EXPECT_EQ(result->fields[1], Value(false));
  const Dict* details = result->fields[2].Get<Dict>();
  ASSERT_NE(details, nullptr);
  // Find gives null for a key that is not there; the assertion keeps the next line from
  // dereferencing it.
  ASSERT_NE(details->Find("k"), nullptr);
  EXPECT_EQ(*details->Find("k"), Value("v"));
  std::lock_guard lock(mu_);
  EXPECT_EQ(received_, args);
}

TEST_F(BusTest, ErrorReplies) {
  ExportTestObject();
  auto failed = CallTest(client_, "Fail", {Value("facade said no")});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "facade said no");
  // An error made from text alone carries no name of its own, so the reply gets the general one.
  EXPECT_EQ(ErrorName(failed.error()), kErrorFailed);

  auto named = CallTest(client_, "FailNamed");
  ASSERT_FALSE(named.has_value());
  EXPECT_EQ(named.error().Text(), "custom failure");
  EXPECT_EQ(ErrorName(named.error()), "org.example.Error.Custom");

  // A name that belongs to a wrapped cause is not the reply's name.
  auto wrapped = CallTest(client_, "FailWrapped");
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().Text(), "context: inner");
  EXPECT_EQ(ErrorName(wrapped.error()), kErrorFailed);

  // The caller can wrap the error and still find the name.
  base::Error outer = base::Wrap("search", failed.error());
  EXPECT_EQ(outer.Text(), "search: facade said no");
  // The name is looked for through the wrapping here, on the caller's side, while the server names
  // a reply by the outermost error alone, as "FailWrapped" showed.
  EXPECT_EQ(ErrorName(outer), kErrorFailed);

  // The handler returns a uint32 although its method declares a string. The server compares the
  // two and answers with an error rather than send a reply of the wrong type.
  auto bad = CallTest(client_, "BadReply");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(ErrorName(bad.error()), kErrorFailed);
  EXPECT_NE(bad.error().Text().find("reply signature"), std::string::npos) << bad.error().Text();
}

// D-Bus strings must be valid UTF-8, so such a text cannot be put in a message. The steps take the
// places it can come from in turn: a reply, an error, an argument and a signal.
TEST_F(BusTest, TextsThatAreNotUtf8NeverLeaveACallerWaiting) {
  ExportTestObject();
  auto text = CallTest(client_, "BadText");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(ErrorName(text.error()), kErrorFailed);
  // The handler succeeded, so the failure arises while its reply is built; the caller gets that
  // failure as an error reply instead of waiting for its time-out.
  EXPECT_NE(text.error().Text().find("encoding reply"), std::string::npos) << text.error().Text();

  auto error = CallTest(client_, "BadError");
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(ErrorName(error.error()), kErrorFailed);
  // The text of the error is itself what cannot be encoded, so a fixed text takes its place.
  EXPECT_EQ(error.error().Text(), "error reply could not be encoded");

  // C3 opens a two-byte character that never ends. The message names the encoding of the
  // arguments: the call fails on the client's side, before the handler has a part in it.
  auto argument = CallTest(client_, "Echo", {Value("\xc3")});
  ASSERT_FALSE(argument.has_value());
  EXPECT_NE(argument.error().Text().find("encoding arguments of Echo"), std::string::npos) << argument.error().Text();

  // E2 82 are the first two bytes of a three-byte character. A signal has no caller to answer, so
  // the emitter gets the error.
  auto emit = server_->Emit(kPath, kIface, "Progress", {Value("half \xe2\x82")});
  ASSERT_FALSE(emit.has_value());
  EXPECT_NE(emit.error().Text().find("UTF-8"), std::string::npos);
  // A refused signal leaves the connection usable, and valid text outside ASCII passes.
  EXPECT_TRUE(server_->Emit(kPath, kIface, "Progress", {Value("fine ✓")}).has_value());
}

// Each step changes one part of a working call, first the member, then the interface, then the
// path, and expects an error name that tells which part was wrong.
TEST_F(BusTest, LibraryAnswersUnknownMembersObjectsInterfacesAndWrongArguments) {
  ExportTestObject();
  auto member = CallTest(client_, "NoSuchMember");
  ASSERT_FALSE(member.has_value());
  EXPECT_EQ(ErrorName(member.error()), kErrorUnknownMethod) << member.error().Text();

  auto iface = client_->Call({}, {kName, kPath, "org.example.Other", "Echo", {Value("x")}});
  ASSERT_FALSE(iface.has_value());
  EXPECT_EQ(ErrorName(iface.error()), kErrorUnknownInterface) << iface.error().Text();

  auto object = client_->Call({}, {kName, "/org/example/Nowhere", kIface, "Echo", {Value("x")}});
  ASSERT_FALSE(object.has_value());
  EXPECT_EQ(ErrorName(object.error()), kErrorNoSuchObject) << object.error().Text();
  // Peer and the introspection of parent nodes still answer on every path.
  EXPECT_TRUE(client_->Call({}, {kName, "/org/example/Nowhere", "org.freedesktop.DBus.Peer", "Ping", {}}));
  EXPECT_TRUE(client_->Call({}, {kName, "/", "org.freedesktop.DBus.Introspectable", "Introspect", {}}));

  // A uint32 where the method declares a string; the next call leaves the argument out. Both are
  // refused with the same error name.
  auto args = CallTest(client_, "Echo", {Value(1u)});
  ASSERT_FALSE(args.has_value());
  EXPECT_EQ(ErrorName(args.error()), kErrorInvalidArgs) << args.error().Text();

  auto none = CallTest(client_, "Echo");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(ErrorName(none.error()), kErrorInvalidArgs) << none.error().Text();

  // Without a hand-written document, sd-bus's own introspection still answers.
  auto doc = client_->Call({}, {kName, kPath, "org.freedesktop.DBus.Introspectable", "Introspect", {}});
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  // The fallback text is empty, so a reply of another type fails the search instead of ending the
  // test program.
  EXPECT_NE(doc->at(0).GetOr<std::string>("").find("org.example.Test"), std::string::npos);
  // Exported interfaces carry no properties: Properties is not served.
  auto props = client_->Call({}, {kName, kPath, "org.freedesktop.DBus.Properties", "GetAll", {Value(kIface)}});
  ASSERT_FALSE(props.has_value());
  EXPECT_EQ(ErrorName(props.error()), kErrorUnknownInterface) << props.error().Text();

  // Nobody owns this name, so the bus itself answers and the call reaches neither connection.
  auto no_owner = client_->Call({}, {"org.example.Nobody", kPath, kIface, "Echo", {Value("x")}});
  ASSERT_FALSE(no_owner.has_value());
  EXPECT_EQ(ErrorName(no_owner.error()), kErrorServiceUnknown) << no_owner.error().Text();
}

TEST_F(BusTest, IntrospectionServedExactly) {
  ExportTestObject();
  // The document for kPath is kept as a string, so the reply can be compared with it as a whole.
  const std::string xml = PeerIntrospection(kPath);
  auto exported = server_->ExportIntrospection(kPath, xml);
  ASSERT_TRUE(exported.has_value()) << exported.error().Text();

  auto reply = client_->Call({}, {kName, kPath, "org.freedesktop.DBus.Introspectable", "Introspect", {}});
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  ASSERT_EQ(reply->size(), 1u);
  // Exact equality: the document is served as it was given, with nothing added for the interfaces
  // exported beside it.
  EXPECT_EQ((*reply)[0], Value(xml));

  // The store interface still works beside it, and Peer is answered on the path.
  auto echo = CallTest(client_, "Echo", {Value("x")});
  EXPECT_TRUE(echo.has_value());
  auto ping = client_->Call({}, {kName, kPath, "org.freedesktop.DBus.Peer", "Ping", {}});
  EXPECT_TRUE(ping.has_value()) << ping.error().Text();
  auto machine = client_->Call({}, {kName, kPath, "org.freedesktop.DBus.Peer", "GetMachineId", {}});
  ASSERT_TRUE(machine.has_value()) << machine.error().Text();
  // The id differs from one machine to the next, so only the type of the reply is checked.
  EXPECT_EQ(SignatureOf(*machine), "s");

  // Introspect takes no arguments, and the document exported by hand does not loosen that.
  auto wrong = client_->Call({}, {kName, kPath, "org.freedesktop.DBus.Introspectable", "Introspect", {Value("x")}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(ErrorName(wrong.error()), kErrorInvalidArgs);

  // busctl prints the document it receives unchanged.
  auto out = RunCommand({"busctl", "--address=" + bus_->Address(), "--xml-interface", "introspect", kName, kPath});
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(out->exit_code, 0) << out->output;
  // The output must begin with the document. Its last character is left out of the comparison, so
  // the way busctl ends its output does not matter.
  EXPECT_EQ(out->output.find(xml.substr(0, xml.size() - 1)), 0u) << out->output;
}

TEST_F(BusTest, IntrospectionOfAnObjectWithoutInterface) {
  const std::string xml = "<node name=\"/only/doc\"/>";
  // No interface is exported at this path and no name is taken, so the calls below go to the
  // server's unique name.
  ASSERT_TRUE(server_->ExportIntrospection("/only/doc", xml).has_value());
  auto reply = client_->Call({}, {server_->UniqueName(), "/only/doc", "org.freedesktop.DBus.Introspectable",
                                  "Introspect", {}});
  ASSERT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_EQ((*reply)[0], Value(xml));
  auto other = client_->Call({}, {server_->UniqueName(), "/only/doc", kIface, "Echo", {Value("x")}});
  ASSERT_FALSE(other.has_value());
  // The document alone makes the path a known object: the error is about the interface, whereas a
  // path with nothing on it gives kErrorNoSuchObject.
  EXPECT_EQ(ErrorName(other.error()), kErrorUnknownInterface) << other.error().Text();
  auto ping = client_->Call({}, {server_->UniqueName(), "/only/doc", "org.freedesktop.DBus.Peer", "Ping", {}});
  EXPECT_TRUE(ping.has_value());
}

TEST_F(BusTest, CommandLineClients) {
  ExportTestObject();
  auto busctl = RunCommand({"busctl", "--address=" + bus_->Address(), "call", kName, kPath, kIface, "Echo", "s", "hi"});
  ASSERT_TRUE(busctl.has_value()) << busctl.error().Text();
  EXPECT_EQ(busctl->exit_code, 0) << busctl->output;
  // busctl prints the signature of the reply and then the value in quotes, so this line checks
  // both.
  EXPECT_EQ(busctl->output, "s \"echo:hi\"\n");

  // dbus-send is built on libdbus, not on sd-bus, so it reads the messages with an independent
  // implementation. It takes the type of each argument in front of the value.
  auto send = RunCommand({"dbus-send", "--bus=" + bus_->Address(), "--print-reply=literal", "--dest=" + std::string(kName),
                          kPath, std::string(kIface) + ".Echo", "string:there"});
  ASSERT_TRUE(send.has_value()) << send.error().Text();
  EXPECT_EQ(send->exit_code, 0) << send->output;
  EXPECT_NE(send->output.find("echo:there"), std::string::npos) << send->output;

  auto failing =
      RunCommand({"busctl", "--address=" + bus_->Address(), "call", kName, kPath, kIface, "Fail", "s", "no luck"});
  ASSERT_TRUE(failing.has_value());
  // An error reply gives busctl a non-zero exit status, and the text of the handler's error
  // reaches its output.
  EXPECT_NE(failing->exit_code, 0);
  EXPECT_NE(failing->output.find("no luck"), std::string::npos) << failing->output;

  auto unknown = RunCommand({"dbus-send", "--bus=" + bus_->Address(), "--print-reply", "--dest=" + std::string(kName),
                             kPath, std::string(kIface) + ".Missing"});
  ASSERT_TRUE(unknown.has_value());
  EXPECT_NE(unknown->exit_code, 0);
  // Without the literal form dbus-send prints the name of the error, which is what is searched for
  // here.
  EXPECT_NE(unknown->output.find(std::string(kErrorUnknownMethod)), std::string::npos) << unknown->output;
}

// The steps build on each other: who owns the name and who queues for it at one step decides the
// reply code of the next, so their order cannot be changed freely.
TEST_F(BusTest, NameRequestReplyCodes) {
  auto first = server_->RequestName(kName, kNameFlagDoNotQueue);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_EQ(*first, kRequestNamePrimaryOwner);

  auto again = server_->RequestName(kName, kNameFlagDoNotQueue);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, kRequestNameAlreadyOwner);

  // The server owns the name and the flag forbids queueing, so the client is turned away and
  // leaves no trace in the queue.
  auto taken = client_->RequestName(kName, kNameFlagDoNotQueue);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, kRequestNameExists);

  // Without the flag the same request puts the client in the queue, which makes it the owner when
  // the server releases the name below.
  auto queued = client_->RequestName(kName, 0);
  ASSERT_TRUE(queued.has_value());
  EXPECT_EQ(*queued, kRequestNameInQueue);

  // Nobody owns this name. Releasing a name that someone else owns gives kReleaseNameNotOwner
  // instead, as the last release shows.
  auto not_owner = client_->ReleaseName("org.example.Unused");
  ASSERT_TRUE(not_owner.has_value());
  EXPECT_EQ(*not_owner, kReleaseNameNonExistent);

  auto released = server_->ReleaseName(kName);
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(*released, kReleaseNameReleased);

  // The queued client is now the owner.
  auto owner = client_->Call({}, {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetNameOwner", {Value(kName)}});
  ASSERT_TRUE(owner.has_value()) << owner.error().Text();
  EXPECT_EQ((*owner)[0], Value(client_->UniqueName()));
  auto server_not_owner = server_->ReleaseName(kName);
  ASSERT_TRUE(server_not_owner.has_value());
  EXPECT_EQ(*server_not_owner, kReleaseNameNotOwner);

  // A name with spaces and no dot is not a bus name, so the request fails as an error rather than
  // with a reply code.
  auto invalid = server_->RequestName("not a name", 0);
  EXPECT_FALSE(invalid.has_value());
}

TEST_F(BusTest, SignalsArriveInOrderThroughASenderNamedMatch) {
  // The bus has no reply code 0, so a failed request falls back to a value that cannot equal the
  // expected one.
  ASSERT_EQ(server_->RequestName(kName, kNameFlagDoNotQueue).value_or(0), kRequestNamePrimaryOwner);
  auto intruder = Open();
  ASSERT_TRUE(intruder);

  // Room for more than the 101 signals expected, so a drop would be a fault and not a full queue.
  auto queue = std::make_shared<SignalQueue>(256);
  // The match names the well-known name, while signals arrive with the unique name of their
  // sender. The connection has to know who owns the name in order to tell the server's signals
  // from the intruder's.
  auto id = client_->AddMatch({.sender = kName, .path = kPath, .interface = kIface}, queue);
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  // A second match without sender makes the bus deliver the intruder's signals to the client too.
  auto everything = std::make_shared<SignalQueue>(256);
  ASSERT_TRUE(client_->AddMatch({.path = kPath, .interface = kIface}, everything).has_value());

  for (uint32_t i = 0; i < 100; ++i) {
    ASSERT_TRUE(server_->Emit(kPath, kIface, "OperationProgress", {Value("op"), Value(i / 100.0), Value(std::to_string(i))})
                    .has_value());
    // True for 0, 10 and so on to 90, so the intruder sends ten signals in between the server's
    // hundred.
    if (i % 10 == 0) {
      ASSERT_TRUE(intruder->Emit(kPath, kIface, "OperationProgress", {Value("fake"), Value(0.0), Value("x")}).has_value());
    }
  }
  ASSERT_TRUE(server_->Emit(kPath, kIface, "UpdatesAvailable", {Value(3u)}).has_value());

  for (uint32_t i = 0; i < 100; ++i) {
    auto sig = queue->PopFor(kPatience);
    ASSERT_TRUE(sig.has_value()) << "signal " << i;
    EXPECT_EQ(sig->Name(), std::string(kIface) + ".OperationProgress");
    // The signal carries the unique name, although the match was made with the well-known one.
    EXPECT_EQ(sig->sender, server_->UniqueName());
    EXPECT_EQ(sig->path, kPath);
    ASSERT_EQ(sig->args.size(), 3u);
    EXPECT_EQ(sig->args[0], Value("op"));
    // The third argument is the number of the signal, so a signal lost, repeated or out of order
    // fails at its own step.
    EXPECT_EQ(sig->args[2], Value(std::to_string(i)));
  }
  auto last = queue->PopFor(kPatience);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->member, "UpdatesAvailable");
  EXPECT_EQ(last->args, std::vector<Value>{Value(3u)});
  // Nothing may follow the last signal; an intruder's signal let through would have shown in the
  // loop above or here.
  EXPECT_FALSE(queue->PopFor(100ms).has_value());
  EXPECT_EQ(queue->Dropped(), 0u);

  // The match without sender saw the intruder as well.
  size_t fakes = 0;
  // Reads until the queue has been quiet for 200 ms, since the total also includes the server's
  // signals.
  while (auto s = everything->PopFor(200ms)) {
    if (s->args.size() == 3 && s->args[0] == Value("fake")) ++fakes;
  }
  EXPECT_EQ(fakes, 10u);
}

TEST_F(BusTest, SenderNamedMatchFollowsTheNameToItsNewOwner) {
  ASSERT_EQ(server_->RequestName(kName, kNameFlagDoNotQueue).value_or(0), kRequestNamePrimaryOwner);
  auto successor = Open();
  auto queue = std::make_shared<SignalQueue>(16);
  ASSERT_TRUE(client_->AddMatch({.sender = kName, .path = kPath, .interface = kIface}, queue).has_value());
  auto everything = std::make_shared<SignalQueue>(64);
  // This match names no sender, so the bus keeps sending the client the former owner's signals.
  // What keeps them out of the first queue is then the client's own filter.
  ASSERT_TRUE(client_->AddMatch({.path = kPath, .interface = kIface}, everything).has_value());

  ASSERT_TRUE(server_->Emit(kPath, kIface, "Tick", {Value("old owner")}).has_value());
  // The signal is written out before the name changes hands, while the server is still its owner.
  ASSERT_TRUE(server_->Flush().has_value());
  auto first = queue->PopFor(kPatience);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->args[0], Value("old owner"));

  ASSERT_EQ(server_->ReleaseName(kName).value_or(0), kReleaseNameReleased);
  ASSERT_EQ(successor->RequestName(kName, kNameFlagDoNotQueue).value_or(0), kRequestNamePrimaryOwner);
  // The server still emits on the same path and interface, but it no longer owns the name, so this
  // signal must not reach the queue.
  ASSERT_TRUE(server_->Emit(kPath, kIface, "Tick", {Value("former owner")}).has_value());
  // Written out before the successor emits, so the unwanted signal sets off first and would be the
  // next one popped if it were let through.
  ASSERT_TRUE(server_->Flush().has_value());
  ASSERT_TRUE(successor->Emit(kPath, kIface, "Tick", {Value("new owner")}).has_value());

  // The next signal in the queue is already the successor's: the one from the former owner was
  // passed over.
  auto second = queue->PopFor(kPatience);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->args[0], Value("new owner"));
  EXPECT_EQ(second->sender, successor->UniqueName());
  EXPECT_FALSE(queue->PopFor(100ms).has_value());
}

TEST_F(BusTest, NameOwnerChangedFromTheBus) {
  auto queue = std::make_shared<SignalQueue>(16);
  auto id = client_->AddMatch({.sender = "org.freedesktop.DBus",
                               .path = "/org/freedesktop/DBus",
                               .interface = "org.freedesktop.DBus",
                               .member = "NameOwnerChanged"},
                              queue);
  ASSERT_TRUE(id.has_value()) << id.error().Text();

  std::string gone;
  {
    auto passer = Open();
    // Kept before the connection closes, to recognise its signal later.
    gone = passer->UniqueName();
    ASSERT_TRUE(passer->Close().has_value());
  }
  bool saw_leave = false;
  // The passer's arrival is reported too, with an empty old owner and its own name as the new one,
  // so the loop goes on until it finds the departure.
  while (auto sig = queue->PopFor(kPatience)) {
    ASSERT_EQ(sig->Name(), "org.freedesktop.DBus.NameOwnerChanged");
    EXPECT_EQ(sig->sender, "org.freedesktop.DBus");
    ASSERT_EQ(SignatureOf(sig->args), "sss");
    // The arguments are the name, its old owner and its new owner. An empty new owner means that
    // nobody holds the name any more, and a unique name is its own owner.
    if (sig->args[0] == Value(gone) && sig->args[2] == Value("")) {
      EXPECT_EQ(sig->args[1], Value(gone));
      saw_leave = true;
      break;
    }
  }
  EXPECT_TRUE(saw_leave);

  ASSERT_TRUE(client_->RemoveMatch(*id).has_value());
  // The id is used up by the first removal, so a second one fails.
  EXPECT_FALSE(client_->RemoveMatch(*id).has_value());
  auto later = Open();
  // Opening and closing makes the bus report two more changes of owner, neither of which may reach
  // the queue now.
  ASSERT_TRUE(later->Close().has_value());
  EXPECT_FALSE(queue->PopFor(200ms).has_value());
  // Removing a match ends delivery but leaves the queue open, unlike closing the connection.
  EXPECT_FALSE(queue->IsClosed());
}

TEST_F(BusTest, SignalsFromManyThreadsKeepEachThreadsOrder) {
  // Holds more than the 8 × 50 = 400 signals sent, so none is dropped even if nobody reads until
  // all threads are done.
  auto queue = std::make_shared<SignalQueue>(1000);
  ASSERT_TRUE(client_->AddMatch({.sender = server_->UniqueName(), .interface = kIface}, queue).has_value());
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        (void)server_->Emit(kPath, kIface, "Seq", {Value(t), Value(i)});
      }
    });
  }
  for (auto& th : threads) th.join();
  // For each thread, the number its next signal must carry. The threads may be mixed in any way,
  // but the numbers of one thread must rise by one.
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto sig = queue->PopFor(kPatience);
    ASSERT_TRUE(sig.has_value()) << n;
    // The fallback of -1 fails the next assertion, so a wrong argument is never used as an index.
    int t = sig->args[0].GetOr<int32_t>(-1);
    ASSERT_GE(t, 0);
    EXPECT_EQ(sig->args[1].GetOr<int32_t>(-1), next[t]);
    next[t]++;
  }
}

TEST_F(BusTest, SlowHandlersRunConcurrently) {
  ExportTestObject();
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  // The four callers share one connection, so this also has several calls pending on it at once.
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      if (CallTest(client_, "Wait").has_value()) ++ok;
    });
  }
  // All four wait in their handlers at once.
  EXPECT_TRUE(WaitingReach(4)) << waiting_ << " handlers at once";
  // Opened after all four were seen waiting, so they cannot have run one after another.
  gate_.Open();
  for (auto& c : callers) c.join();
  EXPECT_EQ(ok, 4);
}

TEST_F(BusTest, ASlowCallHoldsUpOnlyItsCaller) {
  ExportTestObject();
  // Keeps one handler at the gate. The gate opens only after "Echo" has returned, so a quick call
  // that had to queue behind the slow one would not succeed.
  std::thread blocked([&] { (void)CallTest(client_, "Wait"); });
  while (waiting_ == 0) std::this_thread::sleep_for(5ms);
  auto start = std::chrono::steady_clock::now();
  auto echo = CallTest(client_, "Echo", {Value("quick")});
  EXPECT_TRUE(echo.has_value());
  EXPECT_LT(Since(start), kPatience);
  gate_.Open();
  blocked.join();
}

// A call its method's admission check refuses is answered when it arrives,
// even while every thread its caller may hold is taken, and never runs.
TEST_F(BusTest, ACallRefusedWhenItArrivesIsAnsweredAtOnce) {
  std::atomic<int> ran{0};
  // Exported under an interface of its own, beside the test interface whose "Wait" and "Hold"
  // calls take the threads.
  Method take{"Take", "s", "s", [&](const Message&) -> base::Result<std::vector<Value>> {
    ++ran;
    return std::vector<Value>{Value("taken")};
  }};
  // The check gets the call's text arguments and runs before the handler; what it fails with
  // becomes the error reply.
  take.admit = [](std::span<const std::string_view> texts) -> base::Result<void> {
    // "far too long" has 12 bytes and is refused, "ok" has 2 and passes.
    if (texts[0].size() > 4) return base::Fail("argument 1 too long");
    return base::Ok();
  };
  ExportTestObject();
  ASSERT_TRUE(server_->Export(kPath, "org.example.Admitted", {take}).has_value());
  std::vector<std::thread> held = HoldTheUsersThreads();

  // The threads stay held until the gate opens below, so this answer cannot have come from one of
  // them.
  auto refused = client_->Call({}, {kName, kPath, "org.example.Admitted", "Take", {Value("far too long")}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "argument 1 too long");
  EXPECT_EQ(ErrorName(refused.error()), kErrorFailed);
  gate_.Open();
  for (std::thread& t : held) t.join();
  // By now the held calls have returned, so the admitted call finds a free thread.
  auto taken = client_->Call({}, {kName, kPath, "org.example.Admitted", "Take", {Value("ok")}});
  ASSERT_TRUE(taken.has_value()) << taken.error().Text();
  // The accepted call alone reached the handler.
  EXPECT_EQ(ran, 1);
}

// No connection takes descriptors: the bus refuses a call carrying one to
// its sender, and the call never reaches the object.
TEST_F(BusTest, CallsCarryingDescriptorsAreRefusedByTheBus) {
  ExportTestObject();
  // sd-bus is used directly because the connections of this library do not agree to pass
  // descriptors, and the test needs a sender that does.
  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_new(&raw), 0);
  ASSERT_GE(sd_bus_set_address(raw, bus_->Address().c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(raw, 1), 0);
  ASSERT_GE(sd_bus_start(raw), 0);  // descriptor passing negotiated, as sd-bus does by default
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // The type h is a file descriptor. The text declared by "Echo" does not matter here, as the bus
  // turns the call away before the server can check it.
  const int r = sd_bus_call_method(raw, kName, kPath, kIface, "Echo", &error, &reply, "h", STDIN_FILENO);
  EXPECT_LT(r, 0);
  EXPECT_STREQ(error.name, "org.freedesktop.DBus.Error.NotSupported");
  sd_bus_error_free(&error);
  // After a failed call there is no reply; sd-bus accepts a null message here.
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(raw);
}

TEST_F(BusTest, CancellationEndsAPendingCallAtOnce) {
  ExportTestObject();
  std::stop_source stop;
  std::thread canceller([&] {
    while (waiting_ == 0) std::this_thread::sleep_for(5ms);
    // The handler is already running; the pause lets the call be well into its wait, so the stop
    // ends a pending call and not one about to start.
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto reply = CallTest(client_, "Wait", {}, stop.get_token());
  auto elapsed = Since(start);
  canceller.join();
  // The gate is still closed, so the handler has not replied and the stop request is what ended
  // the call.
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().Is(ErrCanceled));
  EXPECT_LT(elapsed, kPatience);

  // The late reply is dropped; the connection goes on working.
  gate_.Open();
  while (running_handlers_ > 0) std::this_thread::sleep_for(5ms);
  auto echo = CallTest(client_, "Echo", {Value("after")});
  ASSERT_TRUE(echo.has_value()) << echo.error().Text();
  EXPECT_EQ((*echo)[0], Value("echo:after"));

  std::stop_source already;
  already.request_stop();
  // A token stopped beforehand cancels even a call that would have been answered at once.
  auto immediate = CallTest(client_, "Echo", {Value("x")}, already.get_token());
  ASSERT_FALSE(immediate.has_value());
  EXPECT_TRUE(immediate.error().Is(ErrCanceled));
}

TEST_F(BusTest, CallsWaitTheirOwnTimeOutAndNoLonger) {
  ExportTestObject();
  // sd-bus takes its default time-out from SYSTEMD_BUS_TIMEOUT, one second here. It applies to busctl ...
  auto busctl = RunCommand({"busctl", "--address=" + bus_->Address(), "call", kName, kPath, kIface, "Sleep", "u", "1500"},
                           {"SYSTEMD_BUS_TIMEOUT=1"});
  ASSERT_TRUE(busctl.has_value());
  EXPECT_NE(busctl->exit_code, 0) << busctl->output;

  // ... but not to our calls, which carry their own. sd-bus reads the variable once per connection, while it says Hello.
  std::shared_ptr<Connection> caller;
  {
    // Set just while this connection opens, so the connections made in SetUp are not affected.
    ScopedEnv timeout("SYSTEMD_BUS_TIMEOUT", "1");
    caller = Open();
  }
  auto start = std::chrono::steady_clock::now();
  // Takes 1500 ms on a connection opened under the one-second setting, so it succeeds only if the
  // call's own limit applies.
  auto reply = CallTest(caller, "Sleep", {Value(1500u)});
  EXPECT_TRUE(reply.has_value()) << reply.error().Text();
  EXPECT_GE(Since(start), 1500ms);

  // A reply that never comes ends the wait at the call's time-out.
  start = std::chrono::steady_clock::now();
  // The gate is closed, so "Wait" cannot reply within these 300 ms.
  auto unanswered = caller->Call({}, {kName, kPath, kIface, "Wait", {}}, 300ms);
  ASSERT_FALSE(unanswered.has_value());
  EXPECT_EQ(ErrorName(unanswered.error()), kErrorNoReply) << unanswered.error().Text();
  EXPECT_GE(Since(start), 300ms);
  // Far above the 300 ms to allow for a slow machine, yet low enough to show that a longer default
  // did not apply.
  EXPECT_LT(Since(start), 60s);
  // Zero is neither "no limit" nor "the default": the call fails even though "Echo" would answer
  // at once.
  EXPECT_FALSE(caller->Call({}, {kName, kPath, kIface, "Echo", {Value("x")}}, 0ms).has_value())
      << "a call without a time-out is refused";
}

// A call that its caller's queue or its user's account would refuse is
// answered from its header: its arguments are never read, so the method's
// admission check never sees it, and a flood costs the loop little.
TEST_F(BusTest, ACallTheQueueBoundsRefuseIsRefusedBeforeItsArgumentsAreRead) {
  // Raised by the check that looks at the arguments, so it counts the calls whose arguments were
  // read.
  std::atomic<int> admitted{0};
  Method take{"Take", "s", "s", [&](const Message&) -> base::Result<std::vector<Value>> {
    gate_.Pass();
    return std::vector<Value>{Value("taken")};
  }};
  take.admit = [&](std::span<const std::string_view>) -> base::Result<void> {
    ++admitted;
    return base::Ok();
  };
  ExportTestObject();
  ASSERT_TRUE(server_->Export(kPath, "org.example.Admitted", {take}).has_value());
  // With no thread free, accepted calls stay in the queue, which makes the number that fits exact.
  std::vector<std::thread> held = HoldTheUsersThreads();

  // One caller sends more calls than it may queue, without waiting, then one more that it waits for.
  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_new(&raw), 0);
  ASSERT_GE(sd_bus_set_address(raw, bus_->Address().c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(raw, 1), 0);
  ASSERT_GE(sd_bus_start(raw), 0);
  // Calls beyond the bound; with the one waited for below, six are refused.
  const int extra = 5;
  for (std::size_t i = 0; i < kMaxQueuedCallsPerCaller + extra; ++i) {
    // No callback is given, so the answers to these calls are not looked at.
    ASSERT_GE(sd_bus_call_method_async(raw, nullptr, kName, kPath, "org.example.Admitted", "Take", nullptr, nullptr,
                                       "s", "queued"),
              0);
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // Messages of one connection are handled in order, so the answer to this call means that the
  // earlier ones have been dealt with and the count below is final.
  EXPECT_LT(sd_bus_call_method(raw, kName, kPath, "org.example.Admitted", "Take", &error, &reply, "s", "last"), 0);
  EXPECT_STREQ(error.message, kErrTooManyCallsText);
  // Exactly the calls that fit the queue; neither the five extra ones nor the last one reached the
  // check.
  EXPECT_EQ(admitted, static_cast<int>(kMaxQueuedCallsPerCaller)) << "refused calls were read";
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_flush_close_unref(raw);
  gate_.Open();
  for (std::thread& t : held) t.join();
}

// Every call read is charged to its user's reading allowance, whatever
// becomes of it: here each is refused at once by its member's own check, as
// polkit refuses a user without the right, so nothing ever waits. Once the
// user's calls have cost the allowance, its further calls are refused from
// their header, before anything of them is read.
TEST_F(BusTest, AUsersCallsAreRefusedFromTheirHeaderOnceTheirReadingHasCostItsAllowance) {
  // Counts the calls that get as far as the admission check, that is, those whose arguments were
  // read.
  std::atomic<int> read{0};
  Method take{"Take", "s", "s", [](const Message&) -> base::Result<std::vector<Value>> {
    return std::vector<Value>{Value("taken")};
  }};
  take.admit = [&](std::span<const std::string_view>) -> base::Result<void> {
    ++read;
    // Refused on arrival, so no call stays in the queue and the bounds on queued calls cannot be
    // what refuses the later ones.
    return base::Fail("not for you");
  };
  ExportTestObject();
  ASSERT_TRUE(server_->Export(kPath, "org.example.Admitted", {take}).has_value());
  constexpr std::size_t kMiB = 1024 * 1024;
  // Four calls' worth, hardly refilled while the test runs.
  internal::CallScheduler::Shared().SetReadAllowance({.burst = 4 * kMiB, .bytes_per_second = 1});
  // The scheduler is shared by the whole process, so later tests would run with the tiny
  // allowance. A destructor puts the usual values back even when an assertion leaves the test
  // early.
  struct Restore {
    ~Restore() {
      internal::CallScheduler::Shared().SetReadAllowance({kReadBurstPerUser, kReadBytesPerSecondPerUser});
    }
  } restore;

  sd_bus* raw = nullptr;
  ASSERT_GE(sd_bus_new(&raw), 0);
  ASSERT_GE(sd_bus_set_address(raw, bus_->Address().c_str()), 0);
  ASSERT_GE(sd_bus_set_bus_client(raw, 1), 0);
  ASSERT_GE(sd_bus_start(raw), 0);
  std::vector<std::string> answers;
  // sd-bus takes a plain function pointer, so the lambda captures nothing and the list of answers
  // comes in through userdata.
  auto on_reply = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    // The text is copied, since the message belongs to sd-bus and may be gone after the callback.
    static_cast<std::vector<std::string>*>(userdata)->push_back(e != nullptr ? e->message : "success");
    return 0;
  };
  // Slightly more than 1 MiB. Three calls cost 3 MiB and 3 KiB, which leaves something of the 4
  // MiB, so the fourth is still read; it takes the total past the allowance and the fifth is
  // refused.
  const std::string large(kMiB + 1024, 'a');
  constexpr std::size_t kCalls = 16;
  for (std::size_t i = 0; i < kCalls; ++i) {
    ASSERT_GE(sd_bus_call_method_async(raw, nullptr, kName, kPath, "org.example.Admitted", "Take", on_reply,
                                       &answers, "s", large.c_str()),
              0);
  }
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (answers.size() < kCalls && std::chrono::steady_clock::now() < deadline) {
    // The callbacks run inside this call, on the test's own thread, so the list needs no lock.
    ASSERT_GE(sd_bus_process(raw, nullptr), 0);
    (void)sd_bus_wait(raw, 100'000);
  }
  // Closed before the checks, so no callback can add to the list while it is examined.
  sd_bus_flush_close_unref(raw);
  ASSERT_EQ(answers.size(), kCalls);
  EXPECT_EQ(read, 4) << "calls were read past the allowance";
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "not for you"), 4);
  // The remaining twelve get the text of the bounds rather than "not for you", so their refusal
  // did not come from the member's check.
  EXPECT_EQ(std::count(answers.begin(), answers.end(), kErrTooManyCallsText), static_cast<long>(kCalls - 4));
}

TEST_F(BusTest, NonRootCallerOnASystemBus) {
  // Ends the session bus set up by SetUp, so that this test can start one of the other type. It
  // also leaves the gate open, so "Wait" would not block here.
  TearDown();
  // The connections are released before StartBus replaces the bus they belong to.
  client_.reset();
  server_.reset();
  StartBus(BusType::kSystem);
  ExportTestObject();
  // Runs busctl as user and group 65534 without further groups; changing the user id needs a test
  // that runs with root's rights.
  auto out = RunCommand({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "busctl",
                         "--address=" + bus_->Address(), "call", kName, kPath, kIface, "Uid"});
  ASSERT_TRUE(out.has_value()) << out.error().Text();
  EXPECT_EQ(out->exit_code, 0) << out->output;
  // The server sees the user id of the busctl process, not that of the test which started it.
  EXPECT_EQ(out->output, "u 65534\n");

  auto own = CallTest(client_, "Uid");
  ASSERT_TRUE(own.has_value()) << own.error().Text();
  // The same question from the test's own process gives its effective user id.
  EXPECT_EQ((*own)[0], Value(static_cast<uint32_t>(geteuid())));
}

TEST_F(BusTest, CloseEndsPendingCallsAndQueues) {
  ExportTestObject();
  auto queue = std::make_shared<SignalQueue>(4);
  ASSERT_TRUE(client_->AddMatch({.sender = kName, .interface = kIface}, queue).has_value());

  // Starts as a success, so the failure found later must have been stored by the call.
  base::Result<std::vector<Value>> pending = std::vector<Value>{};
  std::thread caller([&] { pending = CallTest(client_, "Wait"); });
  while (waiting_ == 0) std::this_thread::sleep_for(5ms);

  auto start = std::chrono::steady_clock::now();
  // Closes the connection while another thread is inside a call on it; the gate stays closed, so
  // no reply can end that call first.
  ASSERT_TRUE(client_->Close().has_value());
  // Joining before pending is read makes sure that the other thread has finished writing it.
  caller.join();
  EXPECT_LT(Since(start), kPatience);
  ASSERT_FALSE(pending.has_value());
  EXPECT_TRUE(pending.error().Is(ErrClosed)) << pending.error().Text();
  EXPECT_TRUE(queue->IsClosed());
  // On a closed and empty queue Pop returns nothing instead of blocking, so a reader's loop can
  // end.
  EXPECT_FALSE(queue->Pop().has_value());
  EXPECT_FALSE(client_->IsOpen());

  // Closing twice is allowed and succeeds; TearDown does it once more.
  EXPECT_TRUE(client_->Close().has_value());
  auto after = CallTest(client_, "Echo", {Value("x")});
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(ErrClosed));
  auto emit = client_->Emit(kPath, kIface, "X", {});
  ASSERT_FALSE(emit.has_value());
  EXPECT_TRUE(emit.error().Is(ErrClosed));
  // Matches, exports and name requests are refused after closing as well, so nothing new can be
  // tied to a closed connection.
  EXPECT_FALSE(client_->AddMatch({.interface = kIface}, queue).has_value());
  EXPECT_FALSE(client_->Export("/x", "org.example.X", {}).has_value());
  EXPECT_FALSE(client_->RequestName("org.example.Late", 0).has_value());
}

TEST_F(BusTest, ClosingTheServerReleasesItsNameAndDropsLateReplies) {
  ExportTestObject();
  // Starts as a success, so the error seen below comes from the call.
  base::Result<std::vector<Value>> pending = std::vector<Value>{};
  std::thread caller([&] { pending = CallTest(client_, "Wait"); });
  while (waiting_ == 0) std::this_thread::sleep_for(5ms);

  ASSERT_TRUE(server_->Emit(kPath, kIface, "Last", {}).has_value());
  ASSERT_TRUE(server_->Close().has_value());
  caller.join();
  ASSERT_FALSE(pending.has_value());
  // The client's connection is still open. The bus answers for a peer that left without replying,
  // so the error is kErrorNoReply and not ErrClosed.
  EXPECT_EQ(ErrorName(pending.error()), kErrorNoReply) << pending.error().Text();

  gate_.Open();  // the handler's reply now meets a closed connection
  while (running_handlers_ > 0) std::this_thread::sleep_for(5ms);

  auto third = Open();
  // The request does not queue, so becoming the owner at once shows that the name was free.
  auto reply = third->RequestName(kName, kNameFlagDoNotQueue);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, kRequestNamePrimaryOwner);
}

TEST_F(BusTest, LosingTheBusClosesTheConnection) {
  ExportTestObject();
  auto queue = std::make_shared<SignalQueue>(4);
  ASSERT_TRUE(client_->AddMatch({.interface = kIface}, queue).has_value());
  base::Result<std::vector<Value>> pending = std::vector<Value>{};
  std::thread caller([&] { pending = CallTest(client_, "Wait"); });
  while (waiting_ == 0) std::this_thread::sleep_for(5ms);

  // Stops the bus itself, so neither connection has been asked to close.
  bus_->Stop();
  caller.join();
  EXPECT_FALSE(pending.has_value());
  // The pending call may end a little before the connection counts as closed, so IsOpen is polled
  // up to a deadline.
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (client_->IsOpen() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(client_->IsOpen());
  EXPECT_FALSE(queue->Pop().has_value());  // closed by the connection
  auto after = CallTest(client_, "Echo", {Value("x")});
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(ErrClosed));
  // Closing a connection that the loss has already closed is still a success.
  EXPECT_TRUE(client_->Close().has_value());
}

// The bus drops a connection that sends a message over its limit; such a
// reply becomes an error, such a signal is refused, and the server stays on
// the bus.
TEST_F(BusTest, MessagesOverTheBusLimitAreNeverSent) {
  ExportTestObject();
  // The text alone reaches the limit, so with its header and length the message is over it.
  const auto over = static_cast<uint32_t>(kMaxMessageBytes);
  auto big = CallTest(client_, "Big", {Value(over)});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(ErrorName(big.error()), kErrorFailed);
  EXPECT_NE(big.error().Text().find("reply too large: "), std::string::npos) << big.error().Text();

  auto long_error = CallTest(client_, "FailBig", {Value(over)});
  ASSERT_FALSE(long_error.has_value());
  // An error that is too long is cut to kMaxErrorTextBytes rather than replaced, so the caller
  // still sees how it begins.
  EXPECT_EQ(long_error.error().Text(), std::string(kMaxErrorTextBytes, 'e'));

  // A reply of 1 MiB passes whole, so it is the limit that refuses and not size as such.
  auto fits = CallTest(client_, "Big", {Value(uint32_t{1024 * 1024})});
  ASSERT_TRUE(fits.has_value()) << fits.error().Text();
  EXPECT_EQ(fits->at(0).GetOr<std::string>("").size(), 1024u * 1024u);
  // There is nobody to send an error reply to, so Emit returns the refusal to its caller.
  auto signal = server_->Emit(kPath, kIface, "Progress", {Value(std::string(kMaxMessageBytes, 's'))});
  ASSERT_FALSE(signal.has_value());
  EXPECT_NE(signal.error().Text().find("too large"), std::string::npos) << signal.error().Text();

  EXPECT_TRUE(server_->IsOpen());
  // The server still answers under its name, so the bus has not dropped it over any of the large
  // messages.
  EXPECT_TRUE(CallTest(client_, "Echo", {Value("still here")}).has_value());
}

TEST_F(BusTest, LosingTheBusIsReportedOnceAndClosingIsNot) {
  std::atomic<int> closed_reports{0};
  // This connection is closed by its own side below, which must not count as a loss.
  server_->OnLost([&] { ++closed_reports; });
  ASSERT_TRUE(server_->Close().has_value());

  std::mutex mu;
  std::condition_variable cv;
  int lost_reports = 0;
  // The callback runs on another thread than the test, so the count is kept under mu and the
  // waiting test is woken.
  client_->OnLost([&] {
    std::lock_guard lock(mu);
    ++lost_reports;
    cv.notify_all();
  });
  bus_->Stop();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return lost_reports > 0; }));
  }
  // Asked after the loss, the callback runs at once.
  std::promise<void> late;
  client_->OnLost([&] { late.set_value(); });
  EXPECT_EQ(late.get_future().wait_for(kPatience), std::future_status::ready);
  // Leaves time for a second, unwanted report to arrive before the counts are checked.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(lost_reports, 1);
  EXPECT_EQ(closed_reports, 0);
}

TEST_F(BusTest, SharedConnectionPerBus) {
  // Both variables name the test's private bus, so the session and the system kind lead to one
  // address.
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus_->Address().c_str());
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus_->Address().c_str());
  auto address = BusAddress(BusKind::kSession);
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(*address, bus_->Address());

  auto a = Shared(BusKind::kSession);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  auto b = Shared(BusKind::kSession);
  ASSERT_TRUE(b.has_value());
  // Comparing the pointers shows that the same connection is handed out, not merely an equal one.
  EXPECT_EQ(a->get(), b->get());
  auto c = Shared(BusKind::kSystem);  // the same address: the same connection
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(a->get(), c->get());
  auto d = SharedAt(bus_->Address());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(a->get(), d->get());

  // A closed connection is not handed out again: the next request opens another.
  ASSERT_TRUE((*a)->Close().has_value());
  auto e = Shared(BusKind::kSession);
  ASSERT_TRUE(e.has_value());
  // The first result still holds the old connection, so its memory cannot have been reused and
  // different pointers mean different connections.
  EXPECT_NE(a->get(), e->get());
  EXPECT_TRUE((*e)->IsOpen());
  // TearDown closes just client_ and server_, so the shared connection is closed here.
  ASSERT_TRUE((*e)->Close().has_value());
}

TEST(BusAddressTest, Defaults) {
  {
    // A null value removes the variable for the length of this block, so the default applies even
    // where the surroundings set one.
    ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", nullptr);
    EXPECT_EQ(BusAddress(BusKind::kSystem).value_or(""), "unix:path=/run/dbus/system_bus_socket");
  }
  {
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", nullptr);
    // Without an address of its own, the session bus is looked for as "bus" in this directory.
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/1000");
    EXPECT_EQ(BusAddress(BusKind::kSession).value_or(""), "unix:path=/run/user/1000/bus");
    ScopedEnv none("XDG_RUNTIME_DIR", nullptr);
    // With both variables gone there is nothing to build an address from, so the result is an
    // error and not a guess.
    EXPECT_FALSE(BusAddress(BusKind::kSession).has_value());
  }
}

TEST(ConnectionOpenTest, FailsForAnAddressWithoutBus) {
  auto c = Connection::Open("unix:path=/nonexistent/bus_socket");
  ASSERT_FALSE(c.has_value());
  // The error names the address that was tried, so a wrong setting can be told from the message.
  EXPECT_NE(c.error().Text().find("/nonexistent/bus_socket"), std::string::npos) << c.error().Text();
}

// A bus that takes the connection and never answers holds Open for its time
// limit, not for sd-bus's own (90 s for authentication alone).
TEST(ConnectionOpenTest, ABusThatNeverAnswersFailsAtTheTimeLimit) {
  auto dir = testing_support::OwnedTempDir::Create(::getuid(), ::getgid());
  ASSERT_TRUE(dir.has_value()) << dir.error().Text();
  // The socket lies in a temporary directory made for this test and owned by its user.
  auto silent = testing_support::SilentBus::Start((*dir)->Path() + "/bus_socket");
  ASSERT_TRUE(silent.has_value()) << silent.error().Text();

  const auto start = std::chrono::steady_clock::now();
  // The limit is passed explicitly to keep the test short.
  auto c = Connection::Open((*silent)->Address(), 300ms);
  const std::chrono::milliseconds took = Since(start);
  ASSERT_FALSE(c.has_value());
  // The whole text is compared, so the address and the limit that applied must both be named.
  EXPECT_EQ(c.error().Text(), "connect " + (*silent)->Address() + ": no answer from the bus within 300ms");
  // Not earlier than the limit: an immediate refusal would have another cause.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, kPatience);
}

TEST(MatchRuleTest, Text) {
  // Fields left unset do not appear in the rule, while the type is written although the caller
  // does not give it.
  EXPECT_EQ((MatchRule{.sender = "org.freedesktop.DBus", .interface = "org.freedesktop.DBus", .member = "NameOwnerChanged"})
                .ToString(),
            "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',member='NameOwnerChanged'");
  // A match rule has no escape inside quotes, so the apostrophe ends the quoted part, follows as
  // \' and a new quoted part begins: it's becomes 'it'\''s'.
  EXPECT_EQ((MatchRule{.path = "/a", .arg0 = "it's"}).ToString(), "type='signal',path='/a',arg0='it'\\''s'");
}

}  // namespace
}  // namespace bus
