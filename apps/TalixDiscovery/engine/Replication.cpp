// Replication: copies the offers that a remote host published itself into the
// local trader, one service type at a time, and withdraws a host's copies.
#include <ace/Guard_T.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "engine/CRB_Discovery.h"
#include "engine/EngineLog.h"
#include "engine/EngineQuery.h"
#include "engine/EngineState.h"
#include "engine/LinkedHostTable.h"
#include "logging/LoggerUtils.h"
#include "trading/KoCORBAUtils.h"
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
using KoCORBAUtils::kProp_OfferID;
using KoLogger::kSevInfo;
using KoLogger::kSevWarning;

bool hasProperty(const CosTrading::PropertySeq& properties, const char* name) {
  for (CORBA::ULong i = 0; i < properties.length(); ++i)
    if (std::strcmp(properties[i].name.in(), name) == 0) return true;
  return false;
}

// Offers of one host and type looked at in one replication, over all its
// pages: a host cannot make this one grow without bound.
constexpr std::size_t kMaxCopiesPerType = 1024;
// Pages read of one host's offers of one type in one replication: the first
// answer and the pages after it (a trader of this system answers with at most
// 128 offers, so eight reach kMaxCopiesPerType).
constexpr int kReplicationPages = 8;
// No page after the first is asked for once the type's replication has taken
// this long: a host that answers slowly holds a worker no longer than a few
// call timeouts.
constexpr auto kPagingTime = std::chrono::milliseconds(5000);
// The search limit asked of the host's trader for the pages after the first:
// a page examines every offer before its cursor. Traders of this system allow
// this much; older ones stop at 256, and so do the pages.
constexpr CORBA::ULong kReplicationSearchCard = KoCORBAUtils::kDiscoveryTraderMaxSearchCard;
// A cursor longer than this (an Offer_ID of this system has 16 digits and a
// type name) is not sent back to the host.
constexpr std::size_t kMaxCursorBytes = 256;

// Moves cursor (the Offer_ID after which offers should lie; empty for the
// first page) to the one after which the next page starts: that of the last
// offer, provided the page's Offer_IDs all follow cursor and rise strictly
// (the host's trader answers in export order, and its offer ids rise with
// it). False, cursor unchanged, when the page cannot be followed so: an offer
// without Offer_ID or with an empty or oversized one, or ids out of order.
bool NextPageCursor(const CosTrading::OfferSeq& offers, std::string& cursor) {
  std::string previous = cursor;
  for (CORBA::ULong i = 0; i < offers.length(); ++i) {
    const char* id = StringProperty(offers[i].properties, kProp_OfferID);
    if (!id || !*id || std::strlen(id) > kMaxCursorBytes || !(previous.empty() || previous < id))
      return false;
    previous = id;
  }
  cursor = previous;
  return true;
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
  try {
    const std::string hostConstraint = EqualsConstraint(kProp_HostID, hostID);
    logMessage(kColourQuery, kSevInfo, "::::: QUERY HOST:%s, SERVICE:%s", hostID.c_str(),
               serviceType);
    std::string cursor;       // the Offer_ID after which the next page starts
    std::size_t handled = 0;  // offers of the answers looked at so far
    const auto start = std::chrono::steady_clock::now();
    for (int page = 0; page < kReplicationPages; ++page) {
      CosTrading::OfferSeq_var offers;
      CosTrading::OfferIterator_var iterator;
      CIteratorDestroyer destroyer(iterator);
      CosTrading::PolicyNameSeq_var limits;
      if (page == 0) {
        QueryOffers(lookup, serviceType, hostConstraint, offers, iterator, 0, &limits);
        // Only now that the host has answered are its earlier copies withdrawn.
        RemoveNodeInterfacesForServiceType(hostID, info, serviceTypeIndex);
      } else {
        // The offers after the cursor: those before it still count against the
        // search limit of the host's trader, hence the raised one.
        QueryOffers(lookup, serviceType,
                    hostConstraint + " and " + kProp_OfferID + " > " +
                        KoCORBAUtils::QuoteConstraintString(cursor),
                    offers, iterator, kReplicationSearchCard, &limits);
      }
      const CORBA::ULong count = offers.operator->() ? offers->length() : 0;
      logMessage(kColourPlain, kSevInfo,
                 page == 0 ? "::::: FOUND %d ENTRIES ON HOST:%s, SERVICE:%s"
                           : "::::: FOUND %d MORE ENTRIES ON HOST:%s, SERVICE:%s",
                 static_cast<int>(count), hostID.c_str(), serviceType);
      // A later page is taken only when all of it lies after the cursor: a
      // trader that answers with offers already copied adds no duplicate.
      std::string next = cursor;
      const bool pageable = count > 0 && NextPageCursor(offers.in(), next);
      if (page > 0 && count > 0 && !pageable) {
        logMessage(kColourWarning, kSevWarning, "PARTIAL COPY of %s, service type: %s (%s)",
                   hostID.c_str(), serviceType, "its offers cannot be paged");
        return true;
      }
      const CORBA::ULong take =
          static_cast<CORBA::ULong>(std::min<std::size_t>(count, kMaxCopiesPerType - handled));
      for (CORBA::ULong i = 0; i < take; ++i)
        CopyRemoteOffer(hostID, serviceType, offers[i], info, foreignOffers);
      handled += take;
      // An answer that no limit cut is the last page.
      const bool cut = limits.operator->() && AnswerWasCut(limits.in());
      if (!cut && take == count) return true;
      const char* stop = nullptr;
      if (take < count || handled >= kMaxCopiesPerType)
        stop = "copy bound";
      else if (count == 0)
        stop = "its trader lets no more be read";
      else if (!pageable)
        stop = "its offers cannot be paged";
      else if (page + 1 == kReplicationPages)
        stop = "page bound";
      else if (std::chrono::steady_clock::now() - start > kPagingTime)
        stop = "time bound";
      if (stop) {
        logMessage(kColourWarning, kSevWarning, "PARTIAL COPY of %s, service type: %s (%s)",
                   hostID.c_str(), serviceType, stop);
        return true;
      }
      cursor = next;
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

void CRB_Discovery::CopyRemoteOffer(const std::string& hostID, const char* serviceType,
                                    CosTrading::Offer& offer, tLinkInfo& info,
                                    std::size_t& foreignOffers) {
  // Only what the pinging host published itself: an offer labelled with
  // another host's identifier (or the local one) is not taken on trust.
  if (hasProperty(offer.properties, kProp_HostID)) {
    if (!propertyEquals(offer.properties, kProp_HostID, hostID)) {
      ++foreignOffers;
      return;
    }
    info.mUsesHostID = true;
    logMessage(kColourPlain, kSevInfo, "Found HOST_ID prop, %s, %s", hostID.c_str(), serviceType);
  } else if (hasProperty(offer.properties, kProp_Host)) {
    if (!propertyEquals(offer.properties, kProp_Host, hostID)) {
      ++foreignOffers;
      return;
    }
    info.mUsesHostName = true;
    logMessage(kColourWarning, kSevWarning,
               "Using host name property instead of ID for %s, service type: %s", hostID.c_str(),
               serviceType);
  } else {
    return;
  }
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
  if (sTSUtils)
    sTSUtils->CreateEntry(serviceType, offer.reference.in(), offer.properties, false, nullptr);
  logMessage(kColourTraderWrite, kSevInfo, "Created entry for %s, service type: %s", hostID.c_str(),
             serviceType);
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
