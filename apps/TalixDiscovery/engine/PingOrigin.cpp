#include "engine/PingOrigin.h"

#include <omniORB4/IIOP.h>
#include <omniORB4/omniIOR.h>

#include <Miop/RelayMark.h>
#include <Miop/UpcallContext.h>

namespace DiscoveryEngine {

tPingOrigin CurrentPingOrigin() {
  tPingOrigin origin;
  const Miop::tUpcallContext* upcall = Miop::CurrentUpcall();
  if (!upcall) return origin;
  origin.source = upcall->sourceAddress;
  if (const Miop::tServiceContext* mark = upcall->FindServiceContext(Miop::kRelayedMarkContextId)) {
    std::string relay;
    if (Miop::ReadRelayedMark(mark->data.data(), mark->data.size(), relay)) origin.relay = relay;
  }
  return origin;
}

std::string TraderEndpoint(CosTrading::Lookup_ptr lookup) {
  if (CORBA::is_nil(lookup)) return std::string();
  std::string endpoint;
  omniIOR* ior = nullptr;
  try {
    ior = lookup->_PR_getobj()->_getIOR();
    const IOP::TaggedProfileList& profiles = ior->iopProfiles();
    for (CORBA::ULong i = 0; i < profiles.length(); ++i) {
      if (profiles[i].tag != IOP::TAG_INTERNET_IOP) continue;
      IIOP::ProfileBody body;
      IIOP::unmarshalProfile(profiles[i], body);
      endpoint = std::string(body.address.host.in()) + ":" + std::to_string(body.address.port);
      break;
    }
  } catch (...) {
    endpoint.clear();  // a profile that does not decode names no trader
  }
  if (ior) ior->release();
  return endpoint;
}

}  // namespace DiscoveryEngine
