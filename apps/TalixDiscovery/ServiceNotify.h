// Messages to the service manager (systemd, Type=notify): readiness, a status
// line and the watchdog's keep-alive. Without NOTIFY_SOCKET in the environment
// (a service started by hand or by a test) nothing is sent.
#pragma once

#include <chrono>
#include <string>

namespace ServiceNotify {

// "READY=1": the service answers; sent on the first call only.
void Ready();

// "STATUS=<text>": one line that the service manager shows.
void Status(const std::string& text);

// "WATCHDOG=1": the service is healthy.
void Watchdog();

// How often Watchdog() should be sent: half the manager's watchdog timeout,
// or zero when the manager keeps no watchdog on this process.
std::chrono::milliseconds WatchdogPeriod();

}  // namespace ServiceNotify
