// Reaping, run by the worker that processes the local host's own ping:
//   1. remote nodes: entries not claimed and not heard for more than
//      kHostTimeoutS lose their copies and leave the table;
//   2. local interfaces: each local offer of the six types is tested for life
//      with _non_existent; a dead one is withdrawn (with notify, so that the
//      local instance number changes and the other hosts copy again).
// Per-type liveness counter (local host's entry, mTransientFailures):
//   answer "exists"/"gone"  -> 0
//   TRANSIENT               -> +1; over kTransientLimit -> 0 and the offer is dead
//   TIMEOUT or other error  -> unchanged, alive
#include <ace/Guard_T.h>

#include <utility>
#include <vector>

#include "CRB_Discovery.h"
#include "engine/EngineLog.h"
#include "engine/EngineQuery.h"
#include "engine/EngineState.h"
#include "engine/LinkedHostTable.h"
#include "trading/TradingServiceUtils.h"

using namespace DiscoveryEngine;

namespace {

// A host is dropped when its last handled ping is more than this old.
constexpr std::int64_t kHostTimeoutS = 30;
// A local offer is dead after this many consecutive TRANSIENT tests, plus one.
constexpr std::int32_t kTransientLimit = 3;

constexpr long kColourTimedOut = 0x80;
constexpr long kColourDeadInterface = 0x80FF;
constexpr long kSeverityWarning = 3;

constexpr const char* kHostIDProperty = "Host_ID";
constexpr const char* kOfferIDProperty = "Offer_ID";
constexpr const char* kEveryOffer = "TRUE";

enum class tLiveness { kAlive, kDead };

// Tests one local offer's object; updates the type's counter.
tLiveness testOffer(CORBA::Object_ptr object, std::int32_t& transientFailures) {
  try {
    const bool gone = object->_non_existent();
    transientFailures = 0;
    return gone ? tLiveness::kDead : tLiveness::kAlive;
  } catch (const CORBA::TRANSIENT&) {
    if (++transientFailures > kTransientLimit) {
      transientFailures = 0;
      return tLiveness::kDead;
    }
    return tLiveness::kAlive;
  } catch (...) {
    // TIMEOUT (alive but slow) and every other failure: no judgement.
    return tLiveness::kAlive;
  }
}

}  // namespace

void CRB_Discovery::ReapRemoteDeadNodes(std::int64_t now) {
  std::vector<std::pair<std::string, tLinkInfo>> dead;
  {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
    if (!guard.locked()) return;
    for (auto it = sLinkedHostMap.begin(); it != sLinkedHostMap.end();) {
      const tLinkInfo& info = it->second;
      if (!info.mInUse && info.mLastPingTime < now - kHostTimeoutS && !IsLocalHost(info.mHostID)) {
        dead.emplace_back(it->first, info);
        it = sLinkedHostMap.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& entry : dead) {
    logMessage(kColourTimedOut, kSeverityWarning, "REMOVING ENTRIES for timed-out id %s",
               entry.first.c_str());
    RemoveAllNodeInterfaces(entry.first, entry.second);
  }
}

void CRB_Discovery::ReapLocalDeadInterfaces(tLinkInfo& localInfo, int serviceTypeIndex,
                                            const char* serviceType) {
  try {
    CosTrading::OfferSeq_var offers;
    CosTrading::OfferIterator_var iterator;
    CIteratorDestroyer destroyer(iterator);
    {
      ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
      if (!guard.locked() || CORBA::is_nil(mLocalLookup.in())) return;
      QueryOffers(mLocalLookup.in(), serviceType, kEveryOffer, offers, iterator);
    }
    if (!offers.operator->()) return;
    std::int32_t& counter = localInfo.mTransientFailures[serviceTypeIndex];
    for (CORBA::ULong i = 0; i < offers->length(); ++i) {
      const CosTrading::Offer& offer = offers[i];
      const char* hostID = StringProperty(offer.properties, kHostIDProperty);
      const char* offerID = StringProperty(offer.properties, kOfferIDProperty);
      if (!hostID || !offerID || mLocalHostID != hostID) continue;
      if (testOffer(offer.reference.in(), counter) == tLiveness::kAlive) continue;

      logMessage(kColourDeadInterface, kSeverityWarning,
                 "REMOVING DEAD INTERFACE from %s, type: %s, OfferID: %s", hostID, serviceType,
                 offerID);
      const std::string constraint = EqualsConstraint(kHostIDProperty, hostID) + " and " +
                                     EqualsConstraint(kOfferIDProperty, offerID);
      ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
      if (!guard.locked()) return;
      if (sTSUtils) sTSUtils->RemoveAllEntries(serviceType, constraint.c_str(), true);
    }
  } catch (...) {
    // Ends this type's handling for this cycle; the caller goes on.
  }
}
