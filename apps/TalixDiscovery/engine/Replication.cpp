// Replication: copies the offers that a remote host published itself into the
// local trader, one service type at a time, and withdraws a host's copies.
#include <ace/Guard_T.h>

#include <cstring>
#include <vector>

#include "engine/CRB_Discovery.h"
#include "engine/EngineLog.h"
#include "engine/EngineQuery.h"
#include "engine/EngineState.h"
#include "engine/LinkedHostTable.h"
#include "logging/LoggerUtils.h"
#include "trading/ServiceTypes.h"
#include "trading/TradingServiceUtils.h"

using namespace DiscoveryEngine;

namespace {

constexpr long kColourQuery = 0xFF00FF;
constexpr long kColourPlain = 0;
constexpr long kColourWarning = 0x80;
constexpr long kColourUnknownType = 0xFF;
constexpr long kColourTraderWrite = 0x791E22;
using KoCORBAUtils::kProp_Host;
using KoCORBAUtils::kProp_HostID;
using KoLogger::kSevInfo;
using KoLogger::kSevWarning;

bool hasProperty(const CosTrading::PropertySeq& properties, const char* name) {
  for (CORBA::ULong i = 0; i < properties.length(); ++i)
    if (std::strcmp(properties[i].name.in(), name) == 0) return true;
  return false;
}

// True when the property name of the offer is a string equal to value.
bool propertyEquals(const CosTrading::PropertySeq& properties, const char* name,
                    const std::string& value) {
  const char* actual = StringProperty(properties, name);
  return actual && value == actual;
}

}  // namespace

bool CRB_Discovery::ReplicateNodeInterfaces(const std::string& hostID,
                                            CosTrading::Lookup_ptr lookup, tLinkInfo& info) {
  bool all = true;
  std::size_t foreign = 0;
  for (int index = 0; index < kNumServiceTypes; ++index) {
    if (!info.mUpdateStatii[index])
      info.mUpdateStatii[index] =
          ReplicateRemoteServiceInterface(lookup, hostID, index, info, foreign);
    all = all && info.mUpdateStatii[index];
  }
  if (foreign > 0)
    logMessage(kColourWarning, kSevWarning, "IGNORED %zu offers not published by %s", foreign,
               hostID.c_str());
  return all;
}

bool CRB_Discovery::ReplicateRemoteServiceInterface(CosTrading::Lookup_ptr lookup,
                                                    const std::string& hostID, int serviceTypeIndex,
                                                    tLinkInfo& info, std::size_t& foreignOffers) {
  const char* serviceType = sServiceTypes[serviceTypeIndex];
  // A ping without a trader reference fails every type without a call.
  if (CORBA::is_nil(lookup)) return false;
  CosTrading::OfferIterator_var iterator;
  CIteratorDestroyer destroyer(iterator);
  try {
    const std::string constraint = EqualsConstraint(kProp_HostID, hostID);
    logMessage(kColourQuery, kSevInfo, "::::: QUERY HOST:%s, SERVICE:%s", hostID.c_str(),
               serviceType);
    CosTrading::OfferSeq_var offers;
    QueryOffers(lookup, serviceType, constraint, offers, iterator);

    // Only now that the host has answered are its earlier copies withdrawn.
    RemoveNodeInterfacesForServiceType(hostID, info, serviceTypeIndex);

    const CORBA::ULong count = offers.operator->() ? offers->length() : 0;
    logMessage(kColourPlain, kSevInfo, "::::: FOUND %d ENTRIES ON HOST:%s, SERVICE:%s",
               static_cast<int>(count), hostID.c_str(), serviceType);
    for (CORBA::ULong i = 0; i < count; ++i) {
      CosTrading::Offer& offer = offers[i];
      // Only what the pinging host published itself: an offer labelled with
      // another host's identifier (or the local one) is not taken on trust.
      if (hasProperty(offer.properties, kProp_HostID)) {
        if (!propertyEquals(offer.properties, kProp_HostID, hostID)) {
          ++foreignOffers;
          continue;
        }
        info.mUsesHostID = true;
        logMessage(kColourPlain, kSevInfo, "Found HOST_ID prop, %s, %s", hostID.c_str(),
                   serviceType);
      } else if (hasProperty(offer.properties, kProp_Host)) {
        if (!propertyEquals(offer.properties, kProp_Host, hostID)) {
          ++foreignOffers;
          continue;
        }
        info.mUsesHostName = true;
        logMessage(kColourWarning, kSevWarning,
                   "Using host name property instead of ID for %s, service type: %s",
                   hostID.c_str(), serviceType);
      } else {
        continue;
      }
      ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
      if (sTSUtils)
        sTSUtils->CreateEntry(serviceType, offer.reference.in(), offer.properties, false, nullptr);
      logMessage(kColourTraderWrite, kSevInfo, "Created entry for %s, service type: %s",
                 hostID.c_str(), serviceType);
    }
    return true;
  } catch (const CosTrading::Register::NoMatchingOffers&) {
    return true;
  } catch (const CosTrading::UnknownServiceType&) {
    logMessage(kColourUnknownType, kSevWarning,
               "UnknownServiceType exception while querying %s  type: %s", hostID.c_str(),
               serviceType);
    return true;
  } catch (...) {
    // No answer, timeout, unreachable host, object gone, or anything else: the
    // type stays to be retried at the host's next ping.
    return false;
  }
}

std::vector<std::string> CRB_Discovery::RemovalConstraints(const std::string& hostID,
                                                           const tLinkInfo& info) const {
  // One constraint per property that copies of this host were selected by (an
  // offer that lacks a property named in a constraint never matches it, so the
  // two cannot share one).
  std::vector<std::string> constraints;
  if (info.mUsesHostID || !info.mUsesHostName)
    constraints.push_back(EqualsConstraint(kProp_HostID, hostID));
  if (info.mUsesHostName)
    constraints.push_back(EqualsConstraint(kProp_Host, hostID) + " and not exist " + kProp_HostID);
  return constraints;
}

bool CRB_Discovery::RemoveNodeInterfacesForServiceType(const std::string& hostID,
                                                       const tLinkInfo& info,
                                                       int serviceTypeIndex) {
  if (IsLocalHost(hostID)) return true;
  try {
    for (const std::string& constraint : RemovalConstraints(hostID, info)) {
      logMessage(kColourTraderWrite, kSevWarning,
                 "removing entries for %s, constraint: %s, serviceType:%d", hostID.c_str(),
                 constraint.c_str(), serviceTypeIndex);
      ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
      if (sTSUtils)
        sTSUtils->RemoveAllEntries(sServiceTypes[serviceTypeIndex], constraint.c_str(), false);
    }
  } catch (...) {
  }
  return true;
}

bool CRB_Discovery::RemoveAllNodeInterfaces(const std::string& hostID, const tLinkInfo& info) {
  if (IsLocalHost(hostID)) return true;
  std::vector<std::string> constraints;
  try {
    constraints = RemovalConstraints(hostID, info);
  } catch (...) {
    return true;
  }
  for (const std::string& constraint : constraints) {
    logMessage(kColourTraderWrite, kSevWarning, "removing entries for %s, constraint: %s",
               hostID.c_str(), constraint.c_str());
    for (int index = 0; index < kNumServiceTypes; ++index) {
      try {
        ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
        if (sTSUtils) sTSUtils->RemoveAllEntries(sServiceTypes[index], constraint.c_str(), false);
      } catch (...) {
      }
    }
  }
  return true;
}
