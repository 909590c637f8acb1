// The engine's notion of "now": seconds since the epoch, read once per ping.
// Production uses the C library's time(); tests install their own clock to
// drive timeouts through the ping processing without waiting.
#ifndef TALIX_DISCOVERY_ENGINE_ENGINECLOCK_H
#define TALIX_DISCOVERY_ENGINE_ENGINECLOCK_H

#include <cstdint>

namespace DiscoveryEngine {

using tClock = std::int64_t (*)();

// The current time in whole seconds since the epoch, from the installed clock.
std::int64_t Now();

// Installs clock (nullptr restores time()). Thread-safe.
void SetClock(tClock clock);

}  // namespace DiscoveryEngine

#endif
