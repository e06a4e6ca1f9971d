// The emitter's signals as a listener on a private bus receives them.
#include "internal/adapter/dbus/emitter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/bus/connection.h"
#include "testing/patience.h"
#include "testing/private_bus.h"

namespace dbus {
namespace {

using namespace std::chrono_literals;

// Each test drives an Emitter on one connection and reads what a second connection receives from a
// private bus started for that test. SetUp opens both connections and registers a match on the
// sender's unique name, path and interface before anything is emitted. Matching signals collect in
// queue_, and Next() takes them out in arrival order, so the tests can emit everything first and
// compare afterwards. That nothing was sent is checked by a short wait on the same queue.
constexpr char kPath[] = "/io/quillmoor/Store/User";
constexpr char kInterface[] = "io.quillmoor.Store.User";

class EmitterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = testing_support::PrivateBus::Start();
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    bus_ = std::move(*b);
    sender_ = Open();
    listener_ = Open();
    ASSERT_TRUE(sender_ && listener_);
    // The match has to exist before a test emits, because a bus does not keep signals for
    // listeners that subscribe later. It also needs sender_ open, as it names that connection's
    // unique name.
    queue_ = Listen(bus::MatchRule{.sender = sender_->UniqueName(), .path = kPath, .interface = kInterface});
  }

  void TearDown() override {
    // The null checks cover a SetUp that stopped early. Close results are ignored because a test
    // may have closed sender_ itself.
    if (listener_) (void)listener_->Close();
    if (sender_) (void)sender_->Close();
  }

  std::shared_ptr<bus::Connection> Open() {
    auto c = bus::Connection::Open(bus_->Address());
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    // EXPECT does not leave the function, so a failed open yields null and the ASSERT in SetUp
    // ends the test.
    return c ? *c : nullptr;
  }

  std::shared_ptr<bus::SignalQueue> Listen(const bus::MatchRule& rule) {
    // 64 is more than the longest test sends before it reads anything: 40 progress lines and one
    // completion, 41 signals.
    auto queue = std::make_shared<bus::SignalQueue>(64);
    auto id = listener_->AddMatch(rule, queue);
    EXPECT_TRUE(id.has_value()) << id.error().Text();
    return queue;
  }

  // The next signal of the queue; fails the test when none comes.
  static bus::Message Next(bus::SignalQueue& queue) {
    std::optional<bus::Message> m = queue.PopFor(testing_support::kPatience);
    if (!m) {
      ADD_FAILURE() << "no signal arrived";
      // ADD_FAILURE only records the failure, so the caller still needs a message to go on with.
      return {};
    }
    return *m;
  }
  bus::Message Next() { return Next(*queue_); }

  std::unique_ptr<testing_support::PrivateBus> bus_;
  std::shared_ptr<bus::Connection> sender_;
  std::shared_ptr<bus::Connection> listener_;
  std::shared_ptr<bus::SignalQueue> queue_;
};

TEST_F(EmitterTest, SendsTheFourSignalsInTheirWireForm) {
  Emitter emitter(kPath, kInterface);
  emitter.SetConn(sender_);

  emitter.EmitProgress("op-1", 0.25, "  Downloading  ");
  emitter.EmitProgress("op-1", 1.5, "");  // passed on unchanged, no clamping
  emitter.EmitLicenseRequired("op-1", "nix", std::vector<std::string>{"a", "b"});
  emitter.EmitCompleted("op-1", false, "nix: license acceptance required for: a, b");
  emitter.EmitCompleted("op-2", true, "");
  emitter.EmitUpdatesAvailable(7);

  struct Want {
    std::string member;
    std::vector<bus::Value> args;
  };
  // The licence list travels as one string argument holding JSON text, and the update count as an
  // unsigned 32-bit integer.
  const std::vector<Want> want = {
      {"OperationProgress", {bus::Value("op-1"), bus::Value(0.25), bus::Value("  Downloading  ")}},
      {"OperationProgress", {bus::Value("op-1"), bus::Value(1.5), bus::Value("")}},
      {"LicenseRequired", {bus::Value("op-1"), bus::Value("nix"), bus::Value(R"(["a","b"])")}},
      {"OperationCompleted",
       {bus::Value("op-1"), bus::Value(false), bus::Value("nix: license acceptance required for: a, b")}},
      {"OperationCompleted", {bus::Value("op-2"), bus::Value(true), bus::Value("")}},
      {"UpdatesAvailable", {bus::Value(uint32_t{7})}},
  };
  for (const Want& w : want) {
    bus::Message m = Next();
    EXPECT_EQ(m.member, w.member);
    EXPECT_EQ(m.path, kPath);
    EXPECT_EQ(m.interface, kInterface);
    EXPECT_EQ(m.sender, sender_->UniqueName());
    EXPECT_EQ(m.args, w.args) << w.member;
  }
}

TEST_F(EmitterTest, LicenceListTextDistinguishesAbsentFromEmpty) {
  Emitter emitter(kPath, kInterface);
  emitter.SetConn(sender_);

  emitter.EmitLicenseRequired("op", "nix", std::optional<std::vector<std::string>>());
  emitter.EmitLicenseRequired("op", "nix", std::vector<std::string>{});
  // 0xE9 opens a three-byte UTF-8 sequence that nothing continues, so it is invalid here, while <,
  // & and > are valid text that is escaped all the same.
  emitter.EmitLicenseRequired("op", "nix", std::vector<std::string>{"<x&y>", "caf\xE9"});

  EXPECT_EQ(Next().args.at(2), bus::Value("null"));
  EXPECT_EQ(Next().args.at(2), bus::Value("[]"));
  // Escaped the way the JSON records are everywhere; a byte that is not UTF-8 becomes \ufffd.
  EXPECT_EQ(Next().args.at(2), bus::Value(R"(["\u003cx\u0026y\u003e","caf\ufffd"])"));
}

TEST_F(EmitterTest, DropsSignalsUntilItHasAConnection) {
  Emitter emitter(kPath, kInterface);
  emitter.EmitProgress("early", 0, "before the server connected");
  emitter.EmitCompleted("early", true, "");
  emitter.SetConn(sender_);
  emitter.EmitProgress("late", 0, "after");

  // Reading "late" first shows that the early signals were not kept and sent once SetConn ran; the
  // wait below shows that they do not trail behind either.
  EXPECT_EQ(Next().args.at(0), bus::Value("late"));
  EXPECT_FALSE(queue_->PopFor(200ms).has_value());
}

TEST_F(EmitterTest, ToolOutputThatIsNotUTF8StillArrives) {
  Emitter emitter(kPath, kInterface);
  emitter.SetConn(sender_);

  emitter.EmitProgress("op", 0, "Installing caf\xE9 \xFF");
  // The explicit length 8 (3 + 1 + 4) keeps the NUL and what follows; built from the bare literal,
  // the string would end after "nul".
  emitter.EmitProgress("op", 0, std::string("nul\0byte", 8));
  emitter.EmitProgress("op", 0, "nonchar \xEF\xBF\xBE");
  emitter.EmitCompleted("op", false, "flatpak: exit status 1: \xC3");

  EXPECT_EQ(Next().args.at(2), bus::Value("Installing caf\xEF\xBF\xBD \xEF\xBF\xBD"));
  // The literal is split because a hex escape takes in every hex digit after it, and the "b" of
  // "byte" would become part of \xBD.
  EXPECT_EQ(Next().args.at(2), bus::Value("nul\xEF\xBF\xBD" "byte"));
  // The three bytes EF BF BE encode one code point, so they become a single U+FFFD, not three.
  EXPECT_EQ(Next().args.at(2), bus::Value("nonchar \xEF\xBF\xBD"));
  EXPECT_EQ(Next().args.at(2), bus::Value("flatpak: exit status 1: \xEF\xBF\xBD"));
}

TEST_F(EmitterTest, SignalsOfOneThreadKeepTheirOrder) {
  Emitter emitter(kPath, kInterface);
  emitter.SetConn(sender_);
  constexpr int kCount = 40;
  for (int i = 0; i < kCount; ++i) emitter.EmitProgress("op", 0, "line " + std::to_string(i));
  emitter.EmitCompleted("op", true, "");

  // ASSERT stops at the first mismatch; otherwise one lost line would shift all later ones and
  // report each as a failure.
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(Next().args.at(2), bus::Value("line " + std::to_string(i)));
  EXPECT_EQ(Next().member, "OperationCompleted");
}

TEST_F(EmitterTest, EmittersSharingAConnectionSendFromTheirOwnObjects) {
  // This match gives no interface, so the path alone separates the two emitters. queue_ is bound
  // to kPath and does not receive the OS signals, although they are sent first.
  auto os_queue = Listen(bus::MatchRule{.sender = sender_->UniqueName(), .path = "/io/quillmoor/Store/System/OS"});
  Emitter store(kPath, kInterface);
  Emitter os("/io/quillmoor/Store/System/OS", "io.quillmoor.Store.System.OS");
  store.SetConn(sender_);
  os.SetConn(sender_);

  os.EmitProgress("os-op", 0.5, "staging");
  store.EmitProgress("store-op", 0, "installing");

  bus::Message from_os = Next(*os_queue);
  EXPECT_EQ(from_os.interface, "io.quillmoor.Store.System.OS");
  EXPECT_EQ(from_os.args.at(0), bus::Value("os-op"));
  bus::Message from_store = Next();
  EXPECT_EQ(from_store.interface, kInterface);
  EXPECT_EQ(from_store.args.at(0), bus::Value("store-op"));
}

TEST_F(EmitterTest, SendingOnAClosedConnectionIsIgnored) {
  Emitter emitter(kPath, kInterface);
  emitter.SetConn(sender_);
  // The emitter still holds this connection, so its signals go to a closed connection, a different
  // case from having none set.
  ASSERT_TRUE(sender_->Close().has_value());
  emitter.EmitProgress("op", 0, "after close");  // neither fails nor crashes
  emitter.EmitCompleted("op", true, "");
  EXPECT_FALSE(queue_->PopFor(200ms).has_value());
}

}  // namespace
}  // namespace dbus
