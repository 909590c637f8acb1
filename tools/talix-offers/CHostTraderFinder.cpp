/*
 * Listens for pings until one matches the wanted host, and hands the trader reference it carried
 * to the caller.
 */
#include "CHostTraderFinder.h"

#include <strings.h>

#include <mutex>

namespace TalixOffers {
namespace {

const char* const kFinderPOAName = "TalixOffersFinderPOA";

}  // namespace

CosTrading::Lookup_ptr FindHostTrader(CORBA::ORB_ptr orb, const tDiscoveryGroup& group,
                                      const std::string& hostId, unsigned waitMs) {
  std::mutex lock;  // guards found against the listener's thread
  CosTrading::Lookup_var found;
  {
    // The inner block ends the listener while the mutex and reference its callback captures still
    // exist.
    TalixTools::CPingListener listener(
        orb, group, kFinderPOAName,
        [&](const TalixTools::tHeardPing& ping, CosTrading::Lookup_ptr lookup) {
          if (CORBA::is_nil(lookup) || ping.hostId.size() != hostId.size() ||
              strcasecmp(ping.hostId.c_str(), hostId.c_str()) != 0)
            return false;
          std::lock_guard<std::mutex> guard(lock);
          // The first match wins; the duplicate gives found its own reference, which _retn later
          // passes on.
          if (CORBA::is_nil(found)) found = CosTrading::Lookup::_duplicate(lookup);
          return true;
        });
    listener.Wait(waitMs);
  }
  std::lock_guard<std::mutex> guard(lock);
  return found._retn();
}

}  // namespace TalixOffers
