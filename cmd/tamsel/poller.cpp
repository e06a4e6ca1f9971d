#include <optional>
#include <string>

#include <absl/time/time.h>

#include "cmd/tamsel/startup.h"

namespace tamsel {

namespace {

// The interval as a duration text such as "24h", "1h30m" or "1.5h" (units
// ns, us, µs, ms, s, m, h; a lone 0 allowed); nothing when it does not parse.
std::optional<absl::Duration> ParseInterval(std::string text) {
  if (text.find("inf") != std::string::npos) return std::nullopt;  // absl's extension, not a duration text
  for (std::size_t at; (at = text.find("\xC2\xB5s")) != std::string::npos;) text.replace(at, 3, "us");
  absl::Duration d;
  if (!absl::ParseDuration(text, &d)) return std::nullopt;
  return d;
}

}  // namespace

void StartPoller(std::stop_token stop, const base::Logger& logger, service::Store& store,
                 const storeapi::DaemonSettings& settings) {
  std::optional<absl::Duration> interval = ParseInterval(settings.Poller.Interval);
  if (!interval || *interval <= absl::ZeroDuration()) {
    // No poller, no notifications, no system bus, and no settings callback:
    // later settings changes do not start one either.
    logger.Info("poller disabled");
    return;
  }
  // The poller joins here with its module: the notification client (when the
  // settings ask for notifications), the system daemon's clients, the poller
  // itself over `store`, its settings callback on `store`, and its thread
  // running until `stop` is signalled at shutdown.
  (void)stop;
  (void)store;
}

}  // namespace tamsel
