// brockhold: the system-wide store daemon on the system bus.
//
// Runs as root only. Builds every long-lived object once, in a fixed order:
// the store with its backends, the operating-system service over bootc, the
// polkit authorizer, the poller and the two bus objects; puts them on the
// bus and waits for SIGINT or SIGTERM; then stops the poller, leaves the bus and closes the
// database. Running operations are not waited for: the process ends without
// destroying what they still use. A stop signal that comes while it starts
// ends it at once, with the same log line and status.
#include <malloc.h>
#include <unistd.h>

#include <stop_token>

#include "cmd/brockhold/startup.h"
#include "internal/adapter/bootc/adapter.h"
#include "internal/adapter/config/providers.h"
#include "internal/adapter/config/startup_settings.h"
#include "internal/adapter/dbus/system/authorizer.h"
#include "internal/adapter/dbus/system/os_server.h"
#include "internal/adapter/dbus/system/server.h"
#include "internal/adapter/poller/poller.h"
#include "internal/adapter/storage/paths.h"
#include "internal/adapter/tmpsweep/sweep.h"
#include "internal/core/service/operations.h"
#include "internal/core/service/os_service.h"
#include "internal/platform/http_client.h"
#include "internal/platform/open_files.h"
#include "internal/platform/stop_signals.h"

int main() {
  using namespace brockhold;
  using platform::ExitNow;
  platform::BlockStopSignals();  // before any thread starts, library threads included
  // Bus calls and fan-outs run on dozens of pool threads; with an allocator
  // arena per thread, memory freed after a burst of broad searches stays with
  // the arenas. Two arenas keep the resident size near the working set.
  ::mallopt(M_ARENA_MAX, 2);

  const base::Logger logger(LogThreshold());
  logger.Info("starting brockhold", {{"version", kVersion}});
  if (::geteuid() != 0) {
    logger.Error("brockhold must run as root");
    ExitNow(1);
  }
  if (auto r = platform::InitHttp(); !r) logger.Warn("http client init failed", {{"error", r.error()}});
  if (auto r = platform::RaiseOpenFileLimit(); !r) logger.Warn("open file limit unchanged", {{"error", r.error()}});
  // The process's first thread, after the HTTP set-up that must precede them
  // all: start-up may wait on the bus or a crash recovery, and a service
  // manager's stop must not wait for it.
  platform::StopSignalWatcher stop_signals([&logger] { logger.Info("shutting down"); });

  tmpsweep::Sweep(&logger);

  dbus::Emitter emitter(sysbus::kObjectPath, sysbus::kInterface);
  service::Operations ops(&emitter, &logger);
  ops.OnIdle([&logger] { tmpsweep::Sweep(&logger); });

  auto db_path = storage::PathFor(storeapi::kScopeSystem);
  if (!db_path) {
    logger.Error("state db path", {{"error", db_path.error()}});
    ExitNow(1);
  }
  auto db = storage::Open(*db_path);
  if (!db) {
    logger.Error("state db open", {{"error", db.error()}});
    ExitNow(1);
  }

  const config::Files files;
  const storeapi::DaemonSettings settings = config::StartupDaemonSettings(files, storeapi::kScopeSystem, logger);
  config::SystemPriorityProvider priority(files);
  config::DaemonSettingsStore settings_store(files);
  service::Store store(storeapi::kScopeSystem, &ops, &priority, &settings_store, &logger, settings);
  store.SetSettingsValidator(poller::ValidateSettings);  // a schedule that does not parse is never set
  RegisterBackends({store, emitter, **db, files, settings, logger});

  // The operating-system side has its own emitter and registry, without idle sweep.
  dbus::Emitter os_emitter(sysbus::kOSObjectPath, sysbus::kOSInterface);
  service::Operations os_ops(&os_emitter, &logger);
  bootc::Adapter bootc_manager(&os_emitter);
  service::OSService os(&bootc_manager, &os_ops);
  sysbus::Authorizer authz;
  sysbus::OSServer os_server(&logger, &os, &os_emitter, &authz);
  // The poller takes settings changes before the first call is taken: a
  // change answered with success is always in force in the poller too, also
  // the one in the call that started the daemon through bus activation.
  std::stop_source poller_stop;
  StartPoller(poller_stop.get_token(), logger, store, os, settings);

  sysbus::Server server(&logger, &store, &emitter, &os_server, &authz);
  if (auto r = server.Start(); !r) {
    logger.Error("start failed", {{"error", r.error()}});
    ExitNow(1);
  }
  // Without the bus the daemon can serve no one: end, so that a service
  // manager starts it again.
  server.OnConnectionLost([&logger] {
    logger.Error("bus connection lost");
    ExitNow(1);
  });

  stop_signals.WaitForStop();
  logger.Info("shutting down");
  poller_stop.request_stop();
  if (auto r = server.Stop(); !r) logger.Error("stop failed", {{"error", r.error()}});
  (void)(*db)->Close();
  ExitNow(0);
}
