/*
 * Builds a trader inside the test process and connects it to a type repository served by the given
 * POA. The constructor does all the wiring, after which Lookup and Register return the references
 * stored here.
 */
#include "support/CLocalTrader.h"

namespace TalixTest {

CLocalTrader::CLocalTrader(CORBA::ORB_ptr orb, PortableServer::POA_ptr poa, int optionCount,
                           const char* const* options)
    : mTrader(Trader::CTraderFactory::create_trader(orb, poa, optionCount, options)),
      mRepository(new Trader::CServiceTypeRepository()) {
  PortableServer::ObjectId_var id = poa->activate_object(mRepository.in());
  // The trader takes the repository as an object reference, so the servant must be activated
  // first.
  CORBA::Object_var repository = poa->id_to_reference(id.in());
  mTrader->support_attributes().type_repos(repository.in());
  mLookup = CosTrading::Lookup::_duplicate(mTrader->trading_components().lookup_if());
  mRegister = CosTrading::Register::_duplicate(mTrader->trading_components().register_if());
}

CLocalTrader::~CLocalTrader() = default;

}  // namespace TalixTest
