// The project's trader in the test process, with its own type repository, as the
// service builds its local trader.
#pragma once

#include <Trader/Trader.h>

#include <memory>

namespace TalixTest {

// Owns the trader; the repository servant is reference counted and lives until the POA
// lets it go. Destroy the object before the ORB.
class CLocalTrader {
 public:
  // options: the trader's -TS arguments, as CTraderFactory::create_trader takes them.
  CLocalTrader(CORBA::ORB_ptr orb, PortableServer::POA_ptr poa, int optionCount,
               const char* const* options);
  ~CLocalTrader();
  CLocalTrader(const CLocalTrader&) = delete;
  CLocalTrader& operator=(const CLocalTrader&) = delete;

  CosTrading::Lookup_ptr Lookup() const { return mLookup.in(); }
  CosTrading::Register_ptr Register() const { return mRegister.in(); }
  // The trader's type repository (a test may take a type away).
  Trader::CServiceTypeRepository& Repository() const { return *mRepository.in(); }

 private:
  std::unique_ptr<Trader::CTrader> mTrader;
  PortableServer::Servant_var<Trader::CServiceTypeRepository> mRepository;
  CosTrading::Lookup_var mLookup;
  CosTrading::Register_var mRegister;
};

}  // namespace TalixTest
