// The local host's identifier as the service announces it: taken once per
// process and kept. Offers of this host carry it in Host_ID, peers key their
// copies by it and the engine knows its own pings by it; recomputed at each
// generation, a link re-created with another hardware address would change it
// under the local offers and orphan every copy on the other hosts.
#pragma once

#include <string>

namespace DiscoveryEngine {

// The host identifier of this process: the first non-empty
// KoPorting::GetLocalHostUniqueID() seen by a call, the same for every later
// call. Empty (and asked again at the next call) while the host has no
// interface with a hardware address. Thread-safe.
std::string ProcessHostID();

}  // namespace DiscoveryEngine
