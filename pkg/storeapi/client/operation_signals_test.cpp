/*
 * Tests the dispatching of signals by feeding built messages to DispatchOperationSignal and
 * comparing the lines its handlers leave behind. Signal fills in the message, Recorder supplies
 * the handlers, and each call becomes one text, so a single comparison covers which handler ran,
 * in what order and with which values.
 */
#include "pkg/storeapi/client/operation_signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace storeapi {
namespace {

using ::testing::ElementsAre;

constexpr char kIface[] = "io.quillmoor.Store.User";

// Records every handler call as one line.
struct Recorder {
  std::vector<std::string> calls;
  // The lambdas hold this, so the Recorder must outlive the handlers, and a copy of it would not
  // receive their calls. They are matched to the fields of OperationHandlers by position, so their
  // order must follow the struct.
  OperationHandlers Handlers() {
    return {
        [this](const std::string& id, double f, const std::string& m) {
          // std::to_string prints a double with six decimals, so 0.5 is recorded as 0.500000.
          calls.push_back("progress " + id + " " + std::to_string(f) + " " + m);
        },
        [this](const std::string& id, bool ok, const std::string& m) {
          calls.push_back("completed " + id + " " + (ok ? "true" : "false") + " " + m);
        },
        [this](std::uint32_t n) { calls.push_back("updates " + std::to_string(n)); },
        [this](const std::string& id, const Backend& b, const std::vector<std::string>& names) {
          std::string line = "license " + id + " " + b + " [";
          // A semicolon after each name keeps empty names visible: "a", "" and "b" give [a;;b;],
          // while no names give [].
          for (const auto& n : names) line += n + ";";
          calls.push_back(line + "]");
        },
    };
  }
};

bus::Message Signal(std::string member, std::vector<bus::Value> args, std::string iface = kIface) {
  return bus::Message{":1.7", "/io/quillmoor/Store/User", std::move(iface), std::move(member), std::move(args)};
}

TEST(DispatchOperationSignal, EachSignalReachesItsHandler) {
  Recorder r;
  auto h = r.Handlers();
  DispatchOperationSignal(Signal("OperationProgress", {"op1", 0.5, "half"}), kIface, h);
  // The fourth value shows that the argument count is a minimum, not an exact match.
  DispatchOperationSignal(Signal("OperationCompleted", {"op1", false, "boom", "extra"}), kIface, h);
  DispatchOperationSignal(Signal("UpdatesAvailable", {uint32_t{3}}), kIface, h);
  DispatchOperationSignal(Signal("LicenseRequired", {"op2", "nix", R"(["a","b"])"}), kIface, h);
  EXPECT_THAT(r.calls, ElementsAre("progress op1 0.500000 half", "completed op1 false boom", "updates 3",
                                   "license op2 nix [a;b;]"));
}

TEST(DispatchOperationSignal, OddSignalsAreIgnoredOrReadWithFallbacks) {
  struct Case {
    const char* name;
    bus::Message signal;
    std::vector<std::string> want;
  };
  // An empty list means that no handler may run. The other rows expect a call with fallbacks: the
  // int32 4 is not converted to an unsigned count but reads as 0, and the number in ["a",1,"b"]
  // leaves an empty name in its place.
  const std::vector<Case> cases = {
      {"too few values", Signal("OperationProgress", {"op1", 0.5}), {}},
      {"fraction not a double", Signal("OperationProgress", {"op1", "x", "m"}), {"progress op1 0.000000 m"}},
      {"id not a text", Signal("OperationCompleted", {int32_t{1}, true, ""}), {"completed  true "}},
      {"count not unsigned", Signal("UpdatesAvailable", {int32_t{4}}), {"updates 0"}},
      {"names not JSON", Signal("LicenseRequired", {"op", "nix", "not json"}), {"license op nix []"}},
      {"names null", Signal("LicenseRequired", {"op", "nix", "null"}), {"license op nix []"}},
      {"names partly texts", Signal("LicenseRequired", {"op", "nix", R"(["a",1,"b"])"}), {"license op nix [a;;b;]"}},
      {"other interface", Signal("OperationProgress", {"op", 1.0, "m"}, "io.quillmoor.Store.System"), {}},
      {"other member", Signal("NameOwnerChanged", {"a", "b", "c"}), {}},
  };
  for (const Case& c : cases) {
    // A new Recorder for each row keeps calls from one case out of the next.
    Recorder r;
    DispatchOperationSignal(c.signal, kIface, r.Handlers());
    EXPECT_EQ(r.calls, c.want) << c.name;
  }
}

TEST(DispatchOperationSignal, MissingHandlerIgnoresItsSignal) {
  Recorder r;
  OperationHandlers h = r.Handlers();
  // Assigning nullptr empties the std::function, which then tests as false in the dispatcher.
  h.progress = nullptr;
  h.license = nullptr;
  DispatchOperationSignal(Signal("OperationProgress", {"op", 1.0, "m"}), kIface, h);
  DispatchOperationSignal(Signal("LicenseRequired", {"op", "nix", "[]"}), kIface, h);
  DispatchOperationSignal(Signal("OperationCompleted", {"op", true, ""}), kIface, h);
  EXPECT_THAT(r.calls, ElementsAre("completed op true "));
}

}  // namespace
}  // namespace storeapi
