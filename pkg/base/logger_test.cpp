/*
 * Compares formatted log lines with their exact text, then checks which records a Logger lets
 * through to its sink. The formatting tests call FormatLogLine directly with a fixed time, so the
 * whole line can be compared. The threshold test goes through Log, which reads the real clock, so
 * it looks only at the part after the time stamp.
 */
#include "pkg/base/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include <absl/time/time.h>

namespace base {
namespace {

// The 7 milliseconds show that the fraction is padded to three digits: .007.
std::chrono::system_clock::time_point Noon() {
  return absl::ToChronoTime(absl::FromCivil(absl::CivilSecond(2024, 5, 1, 12, 0, 0), absl::UTCTimeZone()) +
                            absl::Milliseconds(7));
}

class LoggerTest : public ::testing::Test {
 protected:
  // FormatLogLine uses the local zone, and the expected stamps end in Z, which needs a zero
  // offset.
  void SetUp() override { setenv("TZ", "UTC", 1); }
};

TEST_F(LoggerTest, LineQuotesOnlyWhatNeedsIt) {
  const std::string line = FormatLogLine(Noon(), LogLevel::kWarn, "operation failed",
                                         {{"operation", "0b1f"}, {"error", Error("exit status 1")}, {"count", 3},
                                          {"ok", true}, {"empty", ""}, {"eq", "a=b"}, {"path", "C:\\x"}});
  EXPECT_EQ(line,
            "time=2024-05-01T12:00:00.007Z level=WARN msg=\"operation failed\" operation=0b1f "
            "error=\"exit status 1\" count=3 ok=true empty=\"\" eq=\"a=b\" path=C:\\x\n");
}

TEST_F(LoggerTest, ValuesOfOtherKinds) {
  const std::string line = FormatLogLine(Noon(), LogLevel::kInfo, "starting",
                                         {{"interval", std::chrono::nanoseconds(std::chrono::hours(24))},
                                          {"fraction", 0.5},
                                          {"big", 1e6},
                                          {"quote", "say \"hi\""},
                                          {"nl", "a\nb"}});
  EXPECT_EQ(line,
            "time=2024-05-01T12:00:00.007Z level=INFO msg=starting interval=24h0m0s fraction=0.5 big=1e+06 "
            "quote=\"say \\\"hi\\\"\" nl=\"a\\nb\"\n");
}

TEST_F(LoggerTest, ThresholdFiltersAndSinkReceivesWholeLines) {
  std::vector<std::string> lines;
  Logger log(LogLevel::kInfo, [&](std::string_view l) { lines.emplace_back(l); });
  log.Debug("hidden");
  log.Info("shown", {{"scope", "user"}});
  log.Error("bad");
  // Debug is -4 and the threshold 0, so only the Info and Error records arrive.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(" level=INFO msg=shown scope=user\n"), std::string::npos);
  EXPECT_NE(lines[1].find(" level=ERROR msg=bad\n"), std::string::npos);
  // This logger appends to the same vector, so its line is the last one.
  Logger debug(LogLevel::kDebug, [&](std::string_view l) { lines.emplace_back(l); });
  debug.Debug("now shown");
  EXPECT_NE(lines.back().find("level=DEBUG"), std::string::npos);
}

}  // namespace
}  // namespace base
