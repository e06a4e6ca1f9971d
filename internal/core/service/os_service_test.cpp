/*
 * Tests the OS service against a real registry and a fake manager whose work blocks until
 * released, so a test can hold an operation active for as long as it needs. A test that wants work
 * to finish releases the manager, before or after starting it, and waits for the completion
 * signal. The checks then compare the registry's record, the returned error and the calls the fake
 * noted.
 */
#include "internal/core/service/os_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/core/port/errors.h"
#include "internal/core/service/recording_emitter_test_util.h"

namespace service {
namespace {

using namespace std::chrono_literals;

storeapi::OSDeployment Deployment(std::string image) {
  storeapi::OSDeployment d;
  d.Image = std::move(image);
  d.Booted = true;
  return d;
}

// An OS manager whose changing calls wait until released.
class FakeManager : public port::OSManager {
 public:
  // Read without the lock: the service asks for it on the caller's own thread, and tests change it
  // only between calls.
  base::Result<storeapi::OSStatus> status;
  // Read on the registry's thread, so it has to be set before the work starts.
  std::optional<base::Error> work_error;

  FakeManager() {
    storeapi::OSStatus s;
    s.Booted = Deployment("ghcr.io/quillmoor/os:stable@sha256:aa");
    status = s;
  }

  base::Result<storeapi::OSStatus> Status(std::stop_token) override { return status; }
  base::Result<storeapi::OSStatus> CheckUpgrade(std::stop_token) override { return status; }
  base::Result<void> Upgrade(std::stop_token stop, const std::string& id) override {
    return Work("upgrade", id, stop);
  }
  base::Result<void> Rollback(std::stop_token stop, const std::string& id) override {
    return Work("rollback", id, stop);
  }
  base::Result<void> Switch(std::stop_token stop, const std::string& id, const std::string& target) override {
    return Work("switch " + target, id, stop);
  }

  // Stays in force: once released, later work does not wait either, so a test may call it before
  // starting an operation.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // The stop token the last work ran under.
  std::stop_token LastStop() {
    std::lock_guard lock(mu_);
    return last_stop_;
  }

 private:
  // Notes the call before waiting, so held work is already visible in Calls. The wait does not
  // watch the stop token; only Release ends it.
  base::Result<void> Work(std::string call, const std::string& id, std::stop_token stop) {
    std::unique_lock lock(mu_);
    calls_.push_back(call + " " + id);
    last_stop_ = stop;
    cv_.wait(lock, [this] { return released_; });
    if (work_error) return base::Fail(*work_error);
    return base::Ok();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> calls_;
  std::stop_token last_stop_;
};

class OSServiceTest : public ::testing::Test {
 protected:
  ~OSServiceTest() override { mgr_.Release(); }  // lets running work end before the registry waits for it

  testutil::RecordingEmitter emitter_;
  FakeManager mgr_;
  Operations ops_{&emitter_, nullptr};  // after mgr_: destroyed first, it waits for the work using mgr_
  // Goes first at teardown, even with work still held, since that work uses the manager and not
  // the service.
  OSService os_{&mgr_, &ops_};
};

TEST_F(OSServiceTest, OperationsAreRegisteredAsSystemOSOperationsAndComplete) {
  auto id = os_.Upgrade({});
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  auto op = ops_.Get(*id);
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->Type, storeapi::kOpOSUpgrade);
  EXPECT_EQ(op->Scope, storeapi::kScopeSystem);
  EXPECT_EQ(op->PackageID, "");
  EXPECT_EQ(op->Backend, "");
  // A progress report is what makes a record running, and the fake sends none, so the state is
  // pending even if the work has already started.
  EXPECT_EQ(op->State, storeapi::kStatePending);

  mgr_.Release();
  ASSERT_TRUE(emitter_.WaitCompleted(*id));
  EXPECT_EQ(ops_.Get(*id)->State, storeapi::kStateCompleted);
  // The id in the noted call shows that the manager was given the same id the caller received.
  EXPECT_EQ(mgr_.Calls(), std::vector<std::string>{"upgrade " + *id});
}

TEST_F(OSServiceTest, ASecondOSOperationIsRefusedWhileOneIsActive) {
  // Held by the fake until the release near the end, so it stays active through the refusals.
  auto first = os_.Rollback({});
  ASSERT_TRUE(first.has_value());
  // The unary plus turns each lambda into a plain function pointer, which gives the list one
  // element type.
  for (auto start : {+[](OSService& s) { return s.Upgrade({}); }, +[](OSService& s) { return s.Rollback({}); },
                     +[](OSService& s) { return s.SwitchChannel({}, "beta"); }}) {
    auto second = start(os_);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().Is(port::ErrOSOperationInProgress));
    EXPECT_EQ(second.error().Text(), "an os operation is already in progress");
  }
  EXPECT_EQ(ops_.ListActive().size(), 1u);

  // A switch checks its channel first, then whether it is busy, and only then reads the status.
  auto unknown = os_.SwitchChannel({}, "Stable");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "unknown release channel \"Stable\"");
  // With a failing status in place, the busy error below shows that the status was not read.
  mgr_.status = base::Fail("bootc status: exit status 1");
  auto busy = os_.SwitchChannel({}, "beta");
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().Is(port::ErrOSOperationInProgress));

  mgr_.Release();
  ASSERT_TRUE(emitter_.WaitCompleted(*first));
  EXPECT_TRUE(os_.Upgrade({}).has_value());  // free again once the first has ended
}

TEST_F(OSServiceTest, RequestsArrivingTogetherStartOneOperation) {
  constexpr int kCallers = 16;
  std::latch go(kCallers);
  std::atomic<int> started{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      // Lets the threads go only when all 16 have arrived, so that their requests overlap as much
      // as possible.
      go.arrive_and_wait();
      if (os_.Upgrade({})) ++started;
    });
  }
  for (auto& t : callers) t.join();
  // The manager is never released here, so the first operation cannot end and make room for a
  // second one.
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(ops_.ListActive().size(), 1u);
}

TEST_F(OSServiceTest, SwitchChannelTargetsTheChannelTagOfTheBootedImage) {
  mgr_.Release();
  auto id = os_.SwitchChannel({}, "canary");
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  ASSERT_TRUE(emitter_.WaitCompleted(*id));
  // The booted image is the stable tag with a digest; the target keeps the repository, takes the
  // new tag and drops the digest.
  EXPECT_EQ(mgr_.Calls(), std::vector<std::string>{"switch ghcr.io/quillmoor/os:canary " + *id});
}

TEST_F(OSServiceTest, SwitchChannelRefusals) {
  auto unknown = os_.SwitchChannel({}, "Stable");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "unknown release channel \"Stable\"");

  mgr_.status = base::Fail("bootc status: exit status 1");
  auto unreadable = os_.SwitchChannel({}, "beta");
  ASSERT_FALSE(unreadable.has_value());
  // The manager's error reaches the caller unchanged, with no prefix added.
  EXPECT_EQ(unreadable.error().Text(), "bootc status: exit status 1");

  // Covers both ways the booted image can be unknown: no booted deployment, and one whose image is
  // empty.
  for (std::optional<storeapi::OSDeployment> booted :
       {std::optional<storeapi::OSDeployment>{}, std::optional(Deployment(""))}) {
    storeapi::OSStatus s;
    s.Booted = booted;
    mgr_.status = s;
    auto none = os_.SwitchChannel({}, "beta");
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().Is(port::ErrOSManagerUnavailable));
  }
  // Each refusal came before registration, so there is neither a record nor any work for the
  // manager.
  EXPECT_TRUE(ops_.ListActive().empty());
  EXPECT_TRUE(mgr_.Calls().empty());
}

// The bus passes a token that is never signalled, the poller its own, which
// shutdown signals: the manager's work must run under the one given.
TEST_F(OSServiceTest, TheWorkRunsUnderTheStopTokenGiven) {
  mgr_.Release();
  using Start = base::Result<port::OpID> (*)(OSService&, std::stop_token);
  const std::pair<const char*, Start> starts[] = {
      {"upgrade", +[](OSService& s, std::stop_token t) { return s.Upgrade(t); }},
      {"rollback", +[](OSService& s, std::stop_token t) { return s.Rollback(t); }},
      {"switch", +[](OSService& s, std::stop_token t) { return s.SwitchChannel(t, "beta"); }},
  };
  for (const auto& [name, start] : starts) {
    std::stop_source stop;
    auto id = start(os_, stop.get_token());
    ASSERT_TRUE(id.has_value()) << name << ": " << id.error().Text();
    // Needed before the next round, which would otherwise be refused as busy.
    ASSERT_TRUE(emitter_.WaitCompleted(*id)) << name;
    // Requested after the work has ended, yet the token the fake kept still sees it, because it
    // shares state with this source; a token from elsewhere would stay unsignalled.
    stop.request_stop();
    EXPECT_TRUE(mgr_.LastStop().stop_requested()) << name;
  }
}

TEST_F(OSServiceTest, AFailedOperationCompletesWithTheManagersError) {
  mgr_.work_error = base::Error("bootc upgrade: error: no space left");
  mgr_.Release();
  auto id = os_.Upgrade({});
  ASSERT_TRUE(id.has_value());
  ASSERT_TRUE(emitter_.WaitCompleted(*id));
  auto op = ops_.Get(*id);
  EXPECT_EQ(op->State, storeapi::kStateFailed);
  // The record holds the manager's text as it was, which is how a caller that already has its id
  // learns the reason.
  EXPECT_EQ(op->Error, "bootc upgrade: error: no space left");
}

}  // namespace
}  // namespace service
