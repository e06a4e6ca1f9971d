// Environment, stop signals and the end of the process.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "cmd/tamsel/startup.h"

namespace tamsel {

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

std::string ProcessGetenv(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

base::LogLevel LogThreshold(const Getenv& getenv) {
  return getenv("TAMSEL_DEBUG").empty() ? base::LogLevel::kInfo : base::LogLevel::kDebug;
}

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStopSignal() {
  const sigset_t set = StopSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) == 0) return signal;
  }
}

void Exit(int status) {
  std::fflush(nullptr);  // the logger writes unbuffered; this covers anything else on stdio
  std::_Exit(status);
}

}  // namespace tamsel
