// Finds the trader of another host the way the discovery services do: by
// listening on the discovery group for that host's next Ping, which carries
// the host's identifier and a reference to its trader.
#pragma once

#include <string>

#include <CosTrading.hh>

#include "CPingListener.h"

namespace TalixOffers {

using TalixTools::tDiscoveryGroup;

// Joins group, waits at most waitMs for a Ping whose host identifier equals
// hostId (ASCII case ignored) and returns the trader reference it carried
// (caller owns it); leaves the group before returning.
// orb: borrowed; this call activates the manager of its root POA.
// Pings that carry no trader are ignored. Returns nil when no usable ping
// arrived in time. Throws CORBA::SystemException when the group cannot be joined.
CosTrading::Lookup_ptr FindHostTrader(CORBA::ORB_ptr orb, const tDiscoveryGroup& group,
                                      const std::string& hostId, unsigned waitMs);

}  // namespace TalixOffers
