// Internals shared by CTrader and CTraderFactory.
#pragma once

#include "Servants.h"

#include <Trader/CServiceTypeRepository.h>
#include <Trader/CTrader.h>

#include <vector>

namespace Trader {

// The servants of one trader and the ids they are active under.
struct CTrader::Servants {
  PortableServer::Servant_var<detail::CLookup> lookup;
  PortableServer::Servant_var<detail::CRegister> reg;
  PortableServer::Servant_var<detail::CAdmin> admin;
  PortableServer::Servant_var<CServiceTypeRepository> repos;  // the trader's own repository
  std::vector<PortableServer::ObjectId_var> ids;
};

namespace detail {

// Activates servant in poa (with a system id, or a made-up one in a POA with user ids),
// appends the id to ids and returns the reference (caller owns). POA exceptions pass through.
CORBA::Object_ptr Activate(PortableServer::POA_ptr poa, PortableServer::ServantBase* servant,
                           const char* name, std::vector<PortableServer::ObjectId_var>& ids);

}  // namespace detail
}  // namespace Trader
