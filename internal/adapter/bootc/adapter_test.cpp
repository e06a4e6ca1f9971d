// The bootc manager against a stand-in bootc first on PATH.
#include "internal/adapter/bootc/adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/port/errors.h"
#include "internal/core/service/operations.h"
#include "internal/core/service/os_service.h"
#include "internal/core/service/recording_emitter_test_util.h"
#include "testing/bootc_standin.h"
#include "testing/private_bus.h"

namespace bootc {
namespace {

using service::testutil::RecordingEmitter;
using service::testutil::Signal;
using testing_support::BootcScenario;
using testing_support::BootcStandIn;

// Has neither a cached update nor a rollback deployment, so the decoded status offers no update
// and Rollback is refused.
constexpr char kBootedOnly[] = R"({"status": {"booted": {"image": {"image": {"image": "ghcr.io/quillmoor/os:stable"},
  "version": "42.1", "imageDigest": "sha256:aa"}}}})";
// The cached digest sha256:bb differs from the booted sha256:aa, which is what makes an update
// available, here 42.2.
constexpr char kWithRollback[] = R"({"status": {
  "booted": {"image": {"image": {"image": "ghcr.io/quillmoor/os:stable"}, "version": "42.1", "imageDigest": "sha256:aa"},
             "cachedUpdate": {"version": "42.2", "imageDigest": "sha256:bb"}},
  "staged": {"image": {"image": {"image": "ghcr.io/quillmoor/os:stable"}, "version": "42.2", "imageDigest": "sha256:bb"}},
  "rollback": {"image": {"image": {"image": "ghcr.io/quillmoor/os:stable"}, "version": "41.9", "imageDigest": "sha256:99"}}}})";

// n numbered output lines, with blank and white-space-only lines between them.
std::string NumberedLines(int n) {
  std::string out;
  // Each round writes one real line with indentation and a carriage return, then an empty line and
  // one of a space and a tab. Only the first may survive the adapter's trimming.
  for (int i = 1; i <= n; ++i) out += "  line " + std::to_string(i) + "\r\n\n \t\n";
  return out;
}

// Gives each test an adapter that reports into emitter_ and finds a fake bootc through PATH.
// Members are destroyed in reverse order, so adapter_ goes before the emitter it points to, and
// path_ before the bootc_ it refers to.
class BootcAdapterTest : public ::testing::Test {
 protected:
  void Use(const BootcScenario& scenario) {
    // A failed ASSERT returns from this helper only, not from the calling test.
    auto s = BootcStandIn::Create(scenario);
    ASSERT_TRUE(s.has_value()) << s.error().Text();
    bootc_ = std::move(*s);
    // The adapter looks its program up at each run, so changing PATH after adapter_ was built
    // still takes effect.
    path_ = std::make_unique<testing_support::ScopedEnv>("PATH", bootc_->SearchPath().c_str());
  }
  std::vector<Signal> Progress() const {
    std::vector<Signal> out;
    // The recorder holds signals of other kinds as well; only progress matters to these checks,
    // and its order is kept.
    for (const Signal& s : emitter_.Signals()) {
      if (s.kind == "progress") out.push_back(s);
    }
    return out;
  }

  std::unique_ptr<BootcStandIn> bootc_;
  std::unique_ptr<testing_support::ScopedEnv> path_;
  RecordingEmitter emitter_;
  Adapter adapter_{&emitter_};
};

TEST_F(BootcAdapterTest, StatusReadsTheDocumentBootcPrints) {
  Use({.status_json = kWithRollback});
  auto status = adapter_.Status({});
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  // Guards the dereferences below, since each of the three is optional.
  ASSERT_TRUE(status->Booted && status->Staged && status->Rollback);
  // The JSON has no such key: the decoder sets the flag from the section the record came from, so
  // the staged one stays false.
  EXPECT_TRUE(status->Booted->Booted);
  EXPECT_FALSE(status->Staged->Booted);
  EXPECT_EQ(status->Rollback->Version, "41.9");
  EXPECT_TRUE(status->UpdateAvailable);
  EXPECT_EQ(status->AvailableVersion, "42.2");
  // Reading the status takes exactly one run of bootc.
  EXPECT_EQ(bootc_->Calls(), std::vector<std::string>{"status --format=json"});
}

TEST_F(BootcAdapterTest, StatusFailures) {
  // With a non-zero exit, standard output is never decoded; the error is the trimmed standard
  // error under the label.
  Use({.status_json = "partial output", .status_stderr = "  error: not a bootc host\n", .status_exit = 1});
  auto said = adapter_.Status({});
  ASSERT_FALSE(said.has_value());
  EXPECT_EQ(said.error().Text(), "bootc status: error: not a bootc host");

  ASSERT_TRUE(bootc_->Set({.status_json = "", .status_exit = 3}).has_value());
  auto silent = adapter_.Status({});
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().Text(), "bootc status: exit status 3");

  // Standard error of white space only says nothing: the exit status is named instead.
  ASSERT_TRUE(bootc_->Set({.status_json = "", .status_stderr = " \n\t\n", .status_exit = 3}).has_value());
  auto blank = adapter_.Status({});
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Text(), "bootc status: exit status 3");

  // bootc exits normally here, so the failure comes from the decoder and carries its prefix.
  ASSERT_TRUE(bootc_->Set({.status_json = "{"}).has_value());
  auto undecodable = adapter_.Status({});
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_TRUE(undecodable.error().Text().starts_with("decode bootc status: ")) << undecodable.error().Text();

  // A name without a slash that PATH does not hold: Status fails in the runner, and Available
  // stops at the lookup.
  Adapter missing(&emitter_, "bootc-not-installed");
  auto absent = missing.Status({});
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().Text().starts_with("bootc status: ")) << absent.error().Text();
  EXPECT_FALSE(missing.Available({}));
  EXPECT_TRUE(adapter_.Available({}));  // it runs; what it prints does not matter here
}

TEST_F(BootcAdapterTest, CheckUpgradeTrustsTheCheckBeforeTheCache) {
  // The check announces an update while the status has no cachedUpdate, so the flag can come only
  // from the check's output.
  Use({.status_json = kBootedOnly, .check_output = "Update available for ghcr.io/quillmoor/os:stable\n"});
  auto status = adapter_.CheckUpgrade({});
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_TRUE(status->UpdateAvailable);
  // The check supplies no version, so the field keeps its empty default.
  EXPECT_EQ(status->AvailableVersion, "");
  // The check runs first, and the status is read after it.
  EXPECT_EQ(bootc_->Calls(), (std::vector<std::string>{"upgrade --check", "status --format=json"}));

  // The same status without the phrase "Update available" must leave the flag down.
  ASSERT_TRUE(bootc_->Set({.status_json = kBootedOnly, .check_output = "No changes in image\n"}).has_value());
  auto none = adapter_.CheckUpgrade({});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->UpdateAvailable);

  // The check's standard error counts as much as its standard output.
  ASSERT_TRUE(bootc_->Set({.status_json = kBootedOnly, .check_stderr = "Update available: 42.2\n"}).has_value());
  auto said_on_stderr = adapter_.CheckUpgrade({});
  ASSERT_TRUE(said_on_stderr.has_value()) << said_on_stderr.error().Text();
  EXPECT_TRUE(said_on_stderr->UpdateAvailable);

  // The output was merged, so the runner has no separate standard error to quote and the error
  // names the exit status instead of "network down".
  ASSERT_TRUE(bootc_->Set({.status_json = kBootedOnly, .check_output = "error: network down\n", .check_exit = 1})
                  .has_value());
  auto failed = adapter_.CheckUpgrade({});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "bootc upgrade --check: exit status 1");

  // A check that runs but is followed by a status that fails gives the status error.
  ASSERT_TRUE(bootc_->Set({.status_json = "", .status_stderr = "error: not a bootc host\n", .status_exit = 1,
                           .check_output = "Update available\n"})
                  .has_value());
  auto no_status = adapter_.CheckUpgrade({});
  ASSERT_FALSE(no_status.has_value());
  EXPECT_EQ(no_status.error().Text(), "bootc status: error: not a bootc host");
}

TEST_F(BootcAdapterTest, StreamedOutputRaisesTheFractionUpToTheCeiling) {
  // The 18 numbered lines are one more than it takes to reach the ceiling: 0.05 + 17 * 0.05 = 0.9.
  Use({.status_json = kBootedOnly, .stream_stdout = NumberedLines(18), .stream_stderr = "done on stderr\n"});
  ASSERT_TRUE(adapter_.Upgrade({}, "op-1").has_value());

  std::vector<Signal> progress = Progress();
  // One label, 18 numbered lines and one line from standard error; the blank lines between them
  // add nothing.
  ASSERT_EQ(progress.size(), 20u);
  EXPECT_EQ(progress[0].text, "staging upgrade");
  EXPECT_NEAR(progress[0].fraction, 0.05, 1e-9);
  for (int i = 1; i <= 18; ++i) {
    EXPECT_EQ(progress[i].text, "line " + std::to_string(i));
    EXPECT_NEAR(progress[i].fraction, std::min(0.05 + 0.05 * i, 0.9), 1e-9) << "line " << i;
  }
  // Standard error goes through the same line handler, and past the ceiling its text is still
  // reported.
  EXPECT_EQ(progress[19].text, "done on stderr");
  EXPECT_NEAR(progress[19].fraction, 0.9, 1e-9);
  for (const Signal& s : progress) EXPECT_EQ(s.id, "op-1");
  EXPECT_EQ(bootc_->Calls(), std::vector<std::string>{"upgrade"});
}

TEST_F(BootcAdapterTest, ALastLineWithoutLineFeedIsReported) {
  // The second line ends with spaces instead of a line feed; it must be delivered at the end of
  // the output and trimmed.
  Use({.status_json = kBootedOnly, .stream_stdout = "Fetching layers\n  Queued for next boot  "});
  ASSERT_TRUE(adapter_.Upgrade({}, "op-1").has_value());
  std::vector<Signal> progress = Progress();
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[2].text, "Queued for next boot");
  EXPECT_NEAR(progress[2].fraction, 0.15, 1e-9);
}

// A line past 64 KiB is not reported, but bootc is read to its end and the
// upgrade completes.
TEST_F(BootcAdapterTest, AnOverlongLineStillLetsTheCommandEnd) {
  // 200000 bytes are well past the 65536 the adapter allows for one line.
  Use({.status_json = kBootedOnly, .stream_stdout = "Fetching layers\n" + std::string(200000, 'x') + "\nDone\n"});
  ASSERT_TRUE(adapter_.Upgrade({}, "op-1").has_value());
  std::vector<Signal> progress = Progress();
  // Only the label and the line before the long one are required; the number of later reports is
  // left open.
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress[1].text, "Fetching layers");
  // Whatever is reported, no message may exceed the line limit.
  for (const Signal& s : progress) EXPECT_LE(s.text.size(), 65536u);
  // Calls notes a command when it starts, Finished when it gets to its end, so this shows that
  // bootc was not cut off by the long line.
  EXPECT_EQ(bootc_->Finished(), std::vector<std::string>{"upgrade"});
}

TEST_F(BootcAdapterTest, AFailedCommandEndsWithItsLastFiveLines) {
  Use({.status_json = kBootedOnly, .stream_stdout = NumberedLines(8), .stream_exit = 1});
  auto r = adapter_.Switch({}, "op-2", "ghcr.io/quillmoor/os:beta");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "bootc switch ghcr.io/quillmoor/os:beta: line 4; line 5; line 6; line 7; line 8");
  // The step's label was reported before the command failed.
  EXPECT_EQ(Progress().front().text, "switching channel");
  EXPECT_EQ(bootc_->Calls(), std::vector<std::string>{"switch ghcr.io/quillmoor/os:beta"});

  // Blank lines never enter the tail, so the error falls back to the exit status.
  ASSERT_TRUE(bootc_->Set({.status_json = kBootedOnly, .stream_stdout = "\n  \n", .stream_exit = 4}).has_value());
  auto quiet = adapter_.Upgrade({}, "op-3");
  ASSERT_FALSE(quiet.has_value());
  EXPECT_EQ(quiet.error().Text(), "bootc upgrade: exit status 4");
}

TEST_F(BootcAdapterTest, RollbackNeedsARollbackDeploymentAndSwitchATarget) {
  Use({.status_json = kBootedOnly});
  auto none = adapter_.Rollback({}, "op-4");
  ASSERT_FALSE(none.has_value());
  // Checked by identity, not by text, so that callers can tell this case from other failures.
  EXPECT_TRUE(none.error().Is(port::ErrNoRollbackDeployment));

  // Refused before any process starts, so the call list below still holds just the status run of
  // the rollback.
  auto empty = adapter_.Switch({}, "op-5", "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Text(), "bootc switch: empty target ref");
  EXPECT_EQ(bootc_->Calls(), std::vector<std::string>{"status --format=json"});  // nothing else ran

  // An unreadable status ends the rollback with the status error as it is.
  ASSERT_TRUE(bootc_->Set({.status_json = "", .status_stderr = "error: not a bootc host\n", .status_exit = 1})
                  .has_value());
  auto unreadable = adapter_.Rollback({}, "op-8");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().Text(), "bootc status: error: not a bootc host");
  // None of the three failures reached a streaming run, and so none of them reported progress.
  EXPECT_TRUE(Progress().empty());

  ASSERT_TRUE(bootc_->Set({.status_json = kWithRollback, .stream_stdout = "Queued for next boot\n"}).has_value());
  ASSERT_TRUE(adapter_.Rollback({}, "op-6").has_value());
  // The last call only, because Rollback runs the status query before it.
  EXPECT_EQ(bootc_->Calls().back(), "rollback");
  EXPECT_EQ(Progress().front().text, "rolling back");
}

TEST_F(BootcAdapterTest, AMissingProgramFailsToStart) {
  Adapter missing(&emitter_, "bootc-not-installed");
  auto r = missing.Upgrade({}, "op-7");
  ASSERT_FALSE(r.has_value());
  // The lookup fails before the run, which gives the "start bootc" wording with the command's
  // arguments.
  EXPECT_TRUE(r.error().Text().starts_with("start bootc upgrade: ")) << r.error().Text();
  EXPECT_TRUE(Progress().empty());
}

// The first progress report says the tool has started: a command that never
// starts reports none and fails with the start failure, a cancellation that
// came before the start included.
TEST_F(BootcAdapterTest, ACommandThatNeverStartsReportsNoProgress) {
  Use({.status_json = kBootedOnly, .stream_stdout = "Fetching layers\n"});
  // A writable array, since mkdtemp puts the final name into it.
  char dir_template[] = "/tmp/bootc-noexec-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string not_a_program = std::string(dir_template) + "/bootc";
  // Neither a known executable format nor a script with an interpreter line, so the system refuses
  // to execute it.
  std::ofstream(not_a_program) << std::string("\x01\x02\x03 not a program\n");
  // The execute permission lets the file pass as a program, so that the refusal comes from exec
  // and not from the lookup.
  std::filesystem::permissions(not_a_program, std::filesystem::perms::owner_all);

  std::stop_source cancelled;
  // Signalled before any run, so the first case is cancelled although its program could have
  // started.
  cancelled.request_stop();
  struct Case {
    const char* what;
    std::string program;
    std::stop_token stop;
    std::string error_start;
  };
  const Case cases[] = {
      {"cancelled before the start", "bootc", cancelled.get_token(), "start bootc upgrade: context canceled"},
      {"refused by exec", not_a_program, {}, "start bootc upgrade: fork/exec " + not_a_program + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new recorder for each case, so that the check for no signals covers this run alone.
    RecordingEmitter emitter;
    Adapter adapter(&emitter, c.program);
    auto r = adapter.Upgrade(c.stop, "op-10");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Text().starts_with(c.error_start)) << r.error().Text();
    EXPECT_TRUE(emitter.Signals().empty());
  }
  // The fake bootc was on PATH for the cancelled case and still was never started.
  EXPECT_TRUE(bootc_->Calls().empty());
  std::filesystem::remove_all(dir_template);
}

// The poller's operations run under its stop token, signalled at shutdown.
TEST_F(BootcAdapterTest, ASignalledStopKillsBootc) {
  Use({.status_json = kBootedOnly, .stream_stdout = "never printed\n"});
  // A held bootc records its call and then waits, which leaves it running when the stop arrives.
  ASSERT_TRUE(bootc_->Hold().has_value());
  std::stop_source stop;
  // Upgrade returns only when bootc has ended, so it needs a thread of its own while the test
  // watches and signals the stop.
  auto upgrade = std::async(std::launch::async, [&] { return adapter_.Upgrade(stop.get_token(), "op-9"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Stopping before bootc has started would give the "start bootc" error instead. The deadline
  // ends the wait if the call never shows up.
  while (bootc_->Calls().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(bootc_->Calls(), std::vector<std::string>{"upgrade"});

  stop.request_stop();
  // Bounded, so that a stop that fails to end bootc shows up as a failed assertion here.
  ASSERT_EQ(upgrade.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto r = upgrade.get();
  ASSERT_FALSE(r.has_value());
  // This prefix, not "start bootc upgrade: ", shows that the command had started.
  EXPECT_TRUE(r.error().Text().starts_with("bootc upgrade: ")) << r.error().Text();
  EXPECT_TRUE(bootc_->Finished().empty());  // killed while it waited
}

// Through OSService and its registry, as the OS object drives it.
TEST_F(BootcAdapterTest, OperationsCompleteThroughTheService) {
  // The booted image reference has nothing before its "@", and for this one the channel switch
  // hands the adapter an empty target, as the last check shows.
  Use({.status_json = R"({"status": {"booted": {"image": {"image": {"image": "@sha256:aa"}}}}})"});
  // Declared before the service that points to it, so it is destroyed after it.
  service::Operations ops(&emitter_, nullptr);
  service::OSService os(&adapter_, &ops);

  // Starting the operation succeeds and returns its id; the adapter's failure shows only in the
  // operation's record once it has completed, hence the wait before each Get.
  auto rollback = os.Rollback({});
  ASSERT_TRUE(rollback.has_value()) << rollback.error().Text();
  ASSERT_TRUE(emitter_.WaitCompleted(*rollback));
  EXPECT_EQ(ops.Get(*rollback)->Error, "no rollback deployment available");

  auto empty_target = os.SwitchChannel({}, "beta");
  ASSERT_TRUE(empty_target.has_value()) << empty_target.error().Text();
  ASSERT_TRUE(emitter_.WaitCompleted(*empty_target));
  EXPECT_EQ(ops.Get(*empty_target)->Error, "bootc switch: empty target ref");
}

TEST_F(BootcAdapterTest, ASecondOSOperationIsRefusedWhileBootcRuns) {
  Use({.status_json = kWithRollback, .stream_stdout = "Fetching layers\n"});
  service::Operations ops(&emitter_, nullptr);
  service::OSService os(&adapter_, &ops);
  // Held before the upgrade starts, so that it is certain to be in progress when the rollback is
  // requested.
  ASSERT_TRUE(bootc_->Hold().has_value());

  auto upgrade = os.Upgrade({});
  ASSERT_TRUE(upgrade.has_value()) << upgrade.error().Text();
  auto second = os.Rollback({});
  // The refusal comes straight from the request, unlike the adapter's failures, which end up in an
  // operation's record.
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Text(), "an os operation is already in progress");

  // Lets bootc run to its end; the refused rollback must not have disturbed the first operation.
  bootc_->Release();
  ASSERT_TRUE(emitter_.WaitCompleted(*upgrade));
  EXPECT_EQ(ops.Get(*upgrade)->State, storeapi::kStateCompleted);
}

}  // namespace
}  // namespace bootc
