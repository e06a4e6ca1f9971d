// Texts for how a child process ended, worded the way the daemons report them
// ("exit status 1", "signal: killed", "signal: segmentation fault (core dumped)").
#pragma once

#include <string>

namespace platform {

// The text for a status as returned by waitpid.
std::string ExitText(int wait_status);

// The lower-case name of a signal ("killed", "terminated"); "signal N" for
// one without a name.
std::string SignalName(int signal_number);

}  // namespace platform
