// The engine's notion of "now": whole seconds of a monotonic clock, read once
// per ping. Only ages are computed from it (the host timeout), so a step of the
// wall clock never ages or rejuvenates a host; wall-clock time appears only in
// the text of log records. Tests install their own clock to drive timeouts
// through the ping processing without waiting.
#pragma once

#include <cstdint>

namespace DiscoveryEngine {

using tClock = std::int64_t (*)();

// The current time in whole seconds from the installed clock; without one, the
// monotonic clock (seconds since an unspecified start, never stepped).
std::int64_t Now();

// Installs clock (nullptr restores the monotonic clock). Thread-safe.
void SetClock(tClock clock);

}  // namespace DiscoveryEngine
