// Reaping, run by the worker that processes the local host's own ping:
//   1. remote nodes: entries not claimed and not heard for more than
//      kHostTimeoutS are claimed by the reaper, lose their copies, and then
//      leave the table (a ping of the host meanwhile finds it claimed, so the
//      withdrawal never meets a fresh copy);
//   2. local interfaces: each local offer of the six types (Host_ID equal to
//      the local identifier, however many the type holds) is tested for life
//      with _non_existent; a dead one is withdrawn (with notify, so that the
//      local instance number changes and the other hosts copy again).
// Liveness count of each local offer (local host's entry, mTransientFailures,
// keyed by Offer_ID):
//   answer "exists"/"gone"  -> forgotten (0)
//   TRANSIENT               -> +1; over kTransientLimit -> forgotten, the offer is dead
//   TIMEOUT or other error  -> unchanged, alive
// The count of an offer that no longer appears in the local trader is forgotten.
#include <ace/Guard_T.h>

#include <Trader/CTrader.h>

#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "engine/CRB_Discovery.h"
#include "engine/DiscoveryEngine.h"
#include "engine/EngineLog.h"
#include "engine/EngineQuery.h"
#include "engine/EngineState.h"
#include "engine/LinkedHostTable.h"
#include "engine/OwnOfferChanges.h"
#include "logging/LoggerUtils.h"
#include "trading/ServiceTypes.h"
#include "trading/TradingServiceUtils.h"

using namespace DiscoveryEngine;

namespace {

// A host is dropped when its last handled ping is more than this old.
constexpr std::int64_t kHostTimeoutS = 30;
// A local offer is dead after this many consecutive TRANSIENT tests, plus one.
constexpr std::int32_t kTransientLimit = 3;

constexpr long kColourTimedOut = 0x80;
constexpr long kColourDeadInterface = 0x80FF;
using KoCORBAUtils::kProp_HostID;
using KoCORBAUtils::kProp_OfferID;
using KoLogger::kSevWarning;

// Local offers read per type and cycle: a bound on the walk, far above what
// one host publishes.
constexpr CORBA::ULong kLocalOffersLimit = 100000;

enum class tLiveness { kAlive, kDead };

// Tests one local offer's object; updates the offer's count.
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
  std::vector<tLinkInfo> dead;
  {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
    if (!guard.locked()) return;
    for (auto& entry : sLinkedHostMap) {
      tLinkInfo& info = entry.second;
      if (!info.mInUse && info.mLastPingTime < now - kHostTimeoutS && !IsLocalHost(info.mHostID)) {
        MarkClaimed(info);
        dead.push_back(info);
      }
    }
  }
  for (const tLinkInfo& info : dead) {
    logMessage(kColourTimedOut, kSevWarning, "REMOVING ENTRIES for timed-out id %s",
               info.mHostID.c_str());
    RemoveAllNodeInterfaces(info.mHostID, info);
    EraseClaimedLinkedHost(info.mHostID, info.mClaimToken);
    NoteHostReaped();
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
      // Only the local offers: copies of other hosts must not take their places.
      const std::string constraint = EqualsConstraint(kProp_HostID, mLocalHostID);
      if (mLocalStore) {
        // Read in-process: every local offer, beyond what one query answers.
        offers = mLocalStore->matching_offers(serviceType, constraint.c_str(), kLocalOffersLimit);
      } else {
        QueryOffers(mLocalLookup.in(), serviceType, constraint, offers, iterator);
        if (!offers.operator->()) return;
        ReadRemainingOffers(iterator.in(), offers.inout(), kLocalOffersLimit);
      }
    }
    std::map<std::string, std::int32_t>& counts = localInfo.mTransientFailures[serviceTypeIndex];
    std::set<std::string> present;
    for (CORBA::ULong i = 0; i < offers->length(); ++i) {
      const CosTrading::Offer& offer = offers[i];
      const char* hostID = StringProperty(offer.properties, kProp_HostID);
      const char* offerID = StringProperty(offer.properties, kProp_OfferID);
      if (!hostID || !offerID || mLocalHostID != hostID) continue;
      present.insert(offerID);
      // One call per offer, each up to the call timeout: with many offers of
      // a hung application a stop must not wait for all of them.
      sThreadManager.ThrowIfStopping();
      std::int32_t count = counts.count(offerID) ? counts[offerID] : 0;
      const tLiveness liveness = testOffer(offer.reference.in(), count);
      if (count > 0)
        counts[offerID] = count;
      else
        counts.erase(offerID);
      if (liveness == tLiveness::kAlive) continue;

      logMessage(kColourDeadInterface, kSevWarning,
                 "REMOVING DEAD INTERFACE from %s, type: %s, OfferID: %s", hostID, serviceType,
                 offerID);
      const std::string constraint = EqualsConstraint(kProp_HostID, hostID) + " and " +
                                     EqualsConstraint(kProp_OfferID, offerID);
      ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
      if (!guard.locked()) return;
      if (sTSUtils && sTSUtils->RemoveAllEntries(serviceType, constraint.c_str(), true) ==
                          CTradingServiceUtils::kSuccess) {
        NoteDeadOfferWithdrawn();
        NoteOwnOffersChanged();
      }
    }
    // The counts of offers that are gone go with them.
    for (auto it = counts.begin(); it != counts.end();)
      it = present.count(it->first) ? std::next(it) : counts.erase(it);
  } catch (...) {
    // Ends this type's handling for this cycle; the caller goes on.
  }
}
