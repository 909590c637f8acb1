// Ping processing: one received ping on a worker thread.
//
// Life of a remote host's entry:
//   absent --first ping--> not replicated (mUpdated false): every ping retries
//   the types not yet copied; a new instance number clears the flags first
//   --complete copy--> replicated (mUpdated true): same instance = only the
//   ping time; another instance = all six types copied again
//   --silent > 30 s (reaping), rebuild, or its leaving notice--> absent;
//   --new local trader (Init)--> not replicated: copied again at its next ping.
// The local host's own ping is the engine's clock: it runs the reaping cycle.
#include <ace/Guard_T.h>

#include <chrono>
#include <functional>
#include <utility>

#include "engine/CRB_Discovery.h"
#include "engine/DiscoveryEngine.h"
#include "engine/EngineClock.h"
#include "engine/EngineLog.h"
#include "engine/EngineState.h"
#include "engine/LinkedHostTable.h"
#include "logging/LoggerUtils.h"

using namespace DiscoveryEngine;

namespace {

constexpr long kColourUpdate = 0x7500;
constexpr long kColourFailure = 0x80;
using KoLogger::kSevError;
using KoLogger::kSevInfo;

// Hands a claimed record back on every way out of its scope, exceptions
// included, so that no entry stays claimed for ever.
// When the host left while the entry was held, onLeaving runs instead (with
// the claim still held) to withdraw its copies and remove the entry.
class CClaimedEntry {
 public:
  CClaimedEntry(const std::string& hostID, tLinkInfo& info,
                std::function<void()> onLeaving = nullptr)
      : mHostID(hostID), mInfo(info), mOnLeaving(std::move(onLeaving)) {}
  ~CClaimedEntry() {
    try {
      if (ReleaseEntry(mHostID, mInfo) == kReleasedLeaving && mOnLeaving) mOnLeaving();
    } catch (...) {
    }
  }
  CClaimedEntry(const CClaimedEntry&) = delete;
  CClaimedEntry& operator=(const CClaimedEntry&) = delete;

 private:
  const std::string& mHostID;
  tLinkInfo& mInfo;
  std::function<void()> mOnLeaving;
};

// kBusy: another worker holds the entry (the ping is dropped, the reaping still
// runs). kNoAccess: no trader access yet or no lock (the whole ping is dropped).
enum class tClaim { kClaimed, kBusy, kNoAccess };

// Claims the host's entry or creates it claimed, as one step under sLock.
// Drops the ping when the engine has no trader access yet or when another
// worker holds the entry.
// The ping's sender address and instance become the entry's at once, so that a
// leaving notice that comes while the ping is being handled is judged by them.
tClaim claimOrCreate(const std::string& hostID, std::int64_t now, CORBA::LongLong instance,
                     const tPingOrigin& origin, const std::string& trader, tLinkInfo& info) {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
  if (!guard.locked() || !sTSUtils) return tClaim::kNoAccess;
  const int claim = GetEntryAndMarkAsInUse(hostID, info);
  if (claim == kClaimed) {
    RecordPingOrigin(info, origin, trader, instance);
    RecordPingOrigin(sLinkedHostMap[hostID], origin, trader, instance);
    return tClaim::kClaimed;
  }
  if (claim == kAlreadyClaimed) return tClaim::kBusy;
  info = tLinkInfo();
  info.mHostID = hostID;
  RecordPingOrigin(info, origin, trader, instance);
  info.mLastPingTime = now;
  info.mInstance = instance;
  info.mUsesHostID = true;
  InsertClaimedLinkedHost(info);
  return tClaim::kClaimed;
}

// Complete, or partial when some type has been copied in this cycle.
tReplicationResult replicationResult(bool complete, const tLinkInfo& info) {
  if (complete) return tReplicationResult::kComplete;
  for (bool copied : info.mUpdateStatii)
    if (copied) return tReplicationResult::kPartial;
  return tReplicationResult::kFailed;
}

}  // namespace

void CRB_Discovery::DoPingProcessing(const char* hostId, CosTrading::Lookup_ptr lookup,
                                     CORBA::LongLong instance, const tPingOrigin& origin) {
  if (!validhostID(hostId) || !isNewStyleHostID(hostId)) {
    NotePingDropped(tPingDrop::kMalformedID);
    return;
  }
  const std::string hostID(hostId);
  const std::int64_t now = Now();
  if (hostID == mLocalHostID) NoteOwnPingHeard();

  try {
    tLinkInfo info;
    const tClaim claim = claimOrCreate(hostID, now, instance, origin, TraderEndpoint(lookup), info);
    if (claim == tClaim::kNoAccess) {
      NotePingDropped(tPingDrop::kNoTraderAccess);
      return;
    }
    if (claim == tClaim::kBusy) NotePingDropped(tPingDrop::kEntryBusy);
    if (claim == tClaim::kClaimed) {
      CClaimedEntry claimed(hostID, info, [&] { RemoveLeavingHost(hostID, info); });
      info.mUsesHostID = true;
      if (!IsLocalHost(hostID)) DecideAndReplicate(hostID, lookup, instance, info);
      info.mLastPingTime = now;
    }
  } catch (const CORBA::SystemException&) {
    throw;
  } catch (...) {
    // Ignored; the reaping below still runs.
  }
  if (hostID == mLocalHostID) RunReapingCycle(now);
}

void CRB_Discovery::DecideAndReplicate(const std::string& hostID, CosTrading::Lookup_ptr lookup,
                                       CORBA::LongLong instance, tLinkInfo& info) {
  const bool changed = info.mInstance != instance;
  if (info.mUpdated && !changed) return;
  if (changed) resetUpdateStatii(info);
  logMessage(kColourUpdate, kSevInfo, "UPDATING ENTRY, attempt %d  for %s, id:%lld...",
             info.mUpdateAttempts + 1, hostID.c_str(), static_cast<long long>(instance));
  const auto start = std::chrono::steady_clock::now();
  const bool complete = ReplicateNodeInterfaces(hostID, lookup, info);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  NoteReplication(replicationResult(complete, info), took.count());
  if (complete) {
    info.mUpdated = true;
    info.mInstance = instance;
    info.mUpdateAttempts = 0;
    resetUpdateStatii(info);
    logMessage(kColourUpdate, kSevInfo, "UPDATED ENTRIES for %s, id:%lld", hostID.c_str(),
               static_cast<long long>(instance));
  } else {
    logMessage(kColourFailure, kSevError, "UPDATE FAILED for %s, id:%lld", hostID.c_str(),
               static_cast<long long>(instance));
    ++info.mUpdateAttempts;
  }
}

void CRB_Discovery::RunReapingCycle(std::int64_t now) {
  ReapRemoteDeadNodes(now);
  tLinkInfo localInfo;
  if (GetEntryAndMarkAsInUse(mLocalHostID, localInfo) != kClaimed) return;
  CClaimedEntry claimed(mLocalHostID, localInfo);
  for (int index = 0; index < kNumServiceTypes; ++index)
    ReapLocalDeadInterfaces(localInfo, index, sServiceTypes[index]);
}
