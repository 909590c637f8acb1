/*
 * Sends the service manager its messages through sd_notify and ignores the results, so a failed
 * send changes nothing for the caller.
 */
#include "ServiceNotify.h"

#include <systemd/sd-daemon.h>

#include <atomic>

namespace ServiceNotify {

namespace {
std::atomic<bool> sReadySent{false};
}  // namespace

void Ready() {
  if (!sReadySent.exchange(true)) sd_notify(0, "READY=1");
}

void Status(const std::string& text) {
  sd_notify(0, ("STATUS=" + text).c_str());
}

void Watchdog() {
  sd_notify(0, "WATCHDOG=1");
}

std::chrono::milliseconds WatchdogPeriod() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::chrono::milliseconds(0);
  // Halves and converts in one step: 20000000 microseconds give 10000 ms.
  return std::chrono::milliseconds(usec / 2000);
}

}  // namespace ServiceNotify
