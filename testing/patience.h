// How long a test waits for what comes unless the code under test is at
// fault: an answer, an event, the end of a run cut short. Far beyond what a
// sanitized build needs on a slow, loaded 2-core machine, so that only a
// fault reaches it. A tight figure (a latency, a time-out's precision) is no
// such bound: it belongs to a benchmark or a DISABLED_ figure test.
//
// A stand-in for a fault (a server that never answers, a tool that never
// ends) holds far longer than this, or until the test releases it.
#pragma once

#include <chrono>

namespace testing_support {

inline constexpr std::chrono::seconds kPatience{60};

}  // namespace testing_support
