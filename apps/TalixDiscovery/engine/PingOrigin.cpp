/*
 * Gathers a ping's sender and relay from the group upcall running on the calling thread, and its
 * trader's endpoint from the reference it names.
 */
#include "engine/PingOrigin.h"

#include <Miop/RelayMark.h>
#include <Miop/UpcallContext.h>

#include "trading/ObjectEndpoint.h"

namespace DiscoveryEngine {

tPingOrigin CurrentPingOrigin() {
  tPingOrigin origin;
  const Miop::tUpcallContext* upcall = Miop::CurrentUpcall();
  if (!upcall) return origin;
  origin.source = upcall->sourceAddress;
  if (const Miop::tServiceContext* mark = upcall->FindServiceContext(Miop::kRelayedMarkContextId)) {
    std::string relay;
    // Read into a local string first, so that an unreadable mark leaves origin.relay empty.
    if (Miop::ReadRelayedMark(mark->data.data(), mark->data.size(), relay)) origin.relay = relay;
  }
  return origin;
}

std::string TraderEndpoint(CosTrading::Lookup_ptr lookup) {
  return KoCORBAUtils::IiopEndpoint(lookup);
}

}  // namespace DiscoveryEngine
