// Taking and giving back a daemon's bus name on a private bus.
#include "internal/adapter/dbus/serving.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pkg/bus/connection.h"
#include "testing/private_bus.h"

namespace dbus {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Runs the name functions with two connections on a private bus, so that one can hold the name
// while the other tries for it. The logger writes into lines_, which is how the tests see a failed
// release, since ReleaseNameAndClose does not return it.
constexpr char kName[] = "io.quillmoor.Store.User";

class ServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = testing_support::PrivateBus::Start();
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    bus_ = std::move(*b);
    first_ = Open();
    second_ = Open();
    ASSERT_TRUE(first_ && second_);
  }
  void TearDown() override {
    if (first_) (void)first_->Close();
    if (second_) (void)second_->Close();
  }

  std::shared_ptr<bus::Connection> Open() {
    auto c = bus::Connection::Open(bus_->Address());
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? *c : nullptr;
  }

  std::unique_ptr<testing_support::PrivateBus> bus_;
  std::shared_ptr<bus::Connection> first_;
  std::shared_ptr<bus::Connection> second_;
  std::vector<std::string> lines_;
  // The callback appends to lines_ through this, so lines_ is declared before the logger and
  // outlives it.
  const base::Logger logger_{base::LogLevel::kDebug, [this](std::string_view line) { lines_.emplace_back(line); }};
};

TEST_F(ServingTest, TheNameIsTakenOnceAndFreeAgainAfterRelease) {
  ASSERT_TRUE(TakeName(*first_, kName).has_value());

  // Neither another connection nor the owner itself gets it a second time.
  for (bus::Connection* conn : {second_.get(), first_.get()}) {
    auto taken = TakeName(*conn, kName);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().Text(), "bus name \"io.quillmoor.Store.User\" already taken");
  }

  ASSERT_TRUE(ReleaseNameAndClose(*first_, kName, logger_).has_value());
  // An empty log is the proof that the release itself worked, as the success above only speaks for
  // the close.
  EXPECT_THAT(lines_, IsEmpty());
  EXPECT_TRUE(TakeName(*second_, kName).has_value());
}

TEST_F(ServingTest, AFailedReleaseIsOnlyLogged) {
  ASSERT_TRUE(first_->Close().has_value());

  // Closing an already closed connection succeeds here, so the failed release shows only in the
  // log.
  EXPECT_TRUE(ReleaseNameAndClose(*first_, kName, logger_).has_value());
  ASSERT_THAT(lines_, SizeIs(1));
  EXPECT_THAT(lines_[0], HasSubstr("level=WARN msg=\"release name failed\" error="));

  // On a closed connection the request itself fails, which gives the prefixed error and not
  // "already taken".
  auto taken = TakeName(*first_, kName);
  ASSERT_FALSE(taken.has_value());
  EXPECT_THAT(taken.error().Text(), ::testing::StartsWith("requesting bus name: "));
}

}  // namespace
}  // namespace dbus
