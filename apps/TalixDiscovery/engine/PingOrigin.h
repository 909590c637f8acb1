// Where a ping came from, as the group delivery tells it and as the ping
// itself names it: what the engine keeps per host for the status file.
#pragma once

#include <CosTrading.hh>

#include <string>

namespace DiscoveryEngine {

struct tPingOrigin {
  // The sender address (dotted IPv4) of the ping's datagram: through a relay,
  // the relay's. Empty when the call did not come through the group.
  std::string source;
  // "address:port" of the relay named in the request's relayed mark; empty
  // when the ping came directly (no mark, or a mark that cannot be read).
  std::string relay;
};

// The origin of the group upcall running on the calling thread (empty
// outside one). Never throws.
tPingOrigin CurrentPingOrigin();

// "host:port" of the first IIOP profile of lookup (the trader a ping names),
// or "" for a nil reference or one without a readable IIOP profile. Never
// throws; decodes only the reference, calls nobody.
std::string TraderEndpoint(CosTrading::Lookup_ptr lookup);

}  // namespace DiscoveryEngine
