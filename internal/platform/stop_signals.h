// SIGINT and SIGTERM for a daemon's main thread, and the end of the process.
#pragma once

namespace platform {

// Blocks SIGINT and SIGTERM for the calling thread and every thread started
// after it, so that only WaitForStopSignal receives them. Linux queues a
// blocked signal even when it was ignored at start (as in a background job of
// a non-interactive shell), so sigwait sees it all the same. Call first in main.
void BlockStopSignals();

// Waits until SIGINT or SIGTERM arrives; returns the signal number. The
// signals stay blocked, so one that comes during shutdown changes nothing.
int WaitForStopSignal();

// Ends the process at once with `status`, after the logs are out, without
// destroying anything that running operations may still use.
[[noreturn]] void ExitNow(int status);

}  // namespace platform
