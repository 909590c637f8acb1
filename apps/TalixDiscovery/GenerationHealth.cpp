/*
 * Turns each look that the supervision loop takes at a generation into one status line, adding the
 * watchdog keep-alive only on the healthy path.
 */
#include "GenerationHealth.h"

#include <cstdio>
#include <ctime>

#include "DiscoveryORB.h"
#include "DiscoverySenderTask.h"
#include "ORBTask.h"
#include "ServiceNotify.h"
#include "engine/DiscoveryEngine.h"

namespace {
// Room for the longest line: 56 fixed characters, three 20-digit numbers and an 8-character time
// make 124.
const std::size_t kStatusBufferBytes = 160;
}  // namespace

bool ReportGenerationHealth(const CDiscoveryORB& discoveryORB, const ORBTask& listener,
                            const CDiscoverySenderTask* sender, unsigned long generationNumber) {
  unsigned long offers = 0;
  // A stopped listener short-circuits the probe, so offers is only meaningful once healthy is
  // true.
  const bool healthy = listener.IsRunning() && discoveryORB.ProbeTrader(offers);
  char text[kStatusBufferBytes];
  if (!healthy) {
    snprintf(text, sizeof text, "generation %lu: not serving", generationNumber);
    ServiceNotify::Status(text);
    return false;
  }
  const std::size_t hosts = DiscoveryEngine::LinkedHostCount();
  char lastPing[32] = "none yet";
  // A null sender and one that has not pinged both give 0, which keeps "none yet".
  const std::time_t pingTime = sender ? sender->LastPingTime() : 0;
  tm local{};
  if (pingTime != 0 && localtime_r(&pingTime, &local))
    strftime(lastPing, sizeof lastPing, "%H:%M:%S", &local);
  snprintf(text, sizeof text, "generation %lu: %zu hosts linked, %lu offers held, last own ping %s",
           generationNumber, hosts, offers, lastPing);
  ServiceNotify::Status(text);
  ServiceNotify::Watchdog();
  return true;
}
