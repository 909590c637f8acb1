/*
 * Holds the host records and lends each to one worker at a time. A claim stamps the entry with a
 * fresh token and copies it out under sLock; the worker edits its copy unlocked, and ReleaseEntry
 * stores that copy back whole only if the token still matches. What happens to the host meanwhile
 * is noted on the table's entry as mStale or mLeaving, where the release finds it before
 * overwriting.
 */
#include "engine/LinkedHostTable.h"

#include <ace/Guard_T.h>

#include <algorithm>
#include <cstring>

namespace DiscoveryEngine {

const char* const sServiceTypes[kNumServiceTypes] = {
    "Talix_Node_Browsers", "Talix_PX512_Surfaces", "Talix_Varos",
    "Talix_Workstations",  "Firmware_Updates",     "KoControl_Apps",
};

namespace {
// Length and number of '-' of a new-style identifier: six two-digit groups.
constexpr std::size_t kNewStyleIDLength = 17;
constexpr std::ptrdiff_t kNewStyleIDDashes = 5;
}  // namespace

// Both live until the process ends: worker threads may still use them while
// static destructors run.
tLinkedHostMap& sLinkedHostMap = *new tLinkedHostMap;
ACE_Recursive_Thread_Mutex& sLock = *new ACE_Recursive_Thread_Mutex;

namespace {
// Tokens of the claims made so far; 0 is never a claim. Guarded by sLock.
std::uint64_t sLastClaimToken = 0;

// Not replicated, and no liveness counts: the counts name offers by Offer_ID,
// which a replaced trader hands out again for other offers.
void clearReplicated(tLinkInfo& info) {
  // With mUpdated false, RefreshReplicatedAtIntake refuses the host's next ping, so it goes to a
  // worker, which can copy the types again.
  info.mUpdated = false;
  resetUpdateStatii(info);
  info.mTransientFailures.clear();
}
}  // namespace

// Drops mStale and mLeaving, which belong to an earlier claim; the pre-increment makes the first
// token 1.
void MarkClaimed(tLinkInfo& entry) {
  entry.mInUse = true;
  entry.mClaimToken = ++sLastClaimToken;
  entry.mStale = false;
  entry.mLeaving = false;
}

int GetEntryAndMarkAsInUse(const std::string& hostID, tLinkInfo& info) {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
  auto it = sLinkedHostMap.find(hostID);
  if (it == sLinkedHostMap.end()) return kNoEntry;
  if (it->second.mInUse) return kAlreadyClaimed;
  MarkClaimed(it->second);
  info = it->second;
  return kClaimed;
}

// Marks before storing, so that the caller's record and the table's share one token. emplace keeps
// an existing entry, which would leave the caller with a token that matches nothing.
void InsertClaimedLinkedHost(tLinkInfo& info) {
  MarkClaimed(info);
  sLinkedHostMap.emplace(info.mHostID, info);
}

int ReleaseEntry(const std::string& hostID, tLinkInfo& info) {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
  if (!guard.locked()) return 0;
  // Saved because the record goes back with token 0. If a worker claimed with 7 and the entry was
  // erased and claimed anew as 8, its release finds 8, not 7, and stores nothing.
  const std::uint64_t token = info.mClaimToken;
  info.mInUse = false;
  info.mClaimToken = 0;
  auto it = sLinkedHostMap.find(hostID);
  if (it != sLinkedHostMap.end()) {
    tLinkInfo& entry = it->second;
    // Somebody else's entry now (or nobody's): this holder's values are stale.
    if (!entry.mInUse || entry.mClaimToken != token) return 0;
    if (entry.mLeaving) {
      // The claim is put back into info because EraseClaimedLinkedHost needs its token.
      info.mInUse = true;
      info.mClaimToken = token;
      return kReleasedLeaving;
    }
    // The holder's copy predates the mark and may still say mUpdated true; stored as it is, it
    // would undo MarkNotReplicated.
    if (entry.mStale) clearReplicated(info);
    info.mStale = false;
    entry = info;
    return 0;
  }
  tLinkInfo recreated = info;
  recreated.mStale = false;
  clearReplicated(recreated);
  sLinkedHostMap.emplace(hostID, recreated);
  return 0;
}

void RecordPingOrigin(tLinkInfo& info, const tPingOrigin& origin, const std::string& trader,
                      std::int64_t instance) {
  info.mPingSource = origin.source;
  info.mRelay = origin.relay;
  info.mTrader = trader;
  info.mPingInstance = instance;
}

bool RefreshReplicatedAtIntake(const std::string& hostID, std::int64_t instance, std::int64_t now,
                               const tPingOrigin& origin, const std::string& trader) {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock, 0);  // try-lock: never waits
  if (!guard.locked()) return false;
  const auto it = sLinkedHostMap.find(hostID);
  if (it == sLinkedHostMap.end()) return false;
  tLinkInfo& entry = it->second;
  // A claimed entry is overwritten by its holder's release, which would lose this ping, and a new
  // instance needs copying: an entry at instance 5 refuses a ping with 6.
  if (entry.mInUse || !entry.mUpdated || entry.mInstance != instance) return false;
  entry.mLastPingTime = now;
  entry.mUsesHostID = true;
  RecordPingOrigin(entry, origin, trader, instance);
  return true;
}

void EraseClaimedLinkedHost(const std::string& hostID, std::uint64_t token) {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
  auto it = sLinkedHostMap.find(hostID);
  if (it != sLinkedHostMap.end() && it->second.mInUse && it->second.mClaimToken == token)
    sLinkedHostMap.erase(it);
}

void MarkNotReplicated(tLinkInfo& entry) {
  clearReplicated(entry);
  if (entry.mInUse) entry.mStale = true;
}

std::vector<tLinkInfo> SnapshotLinkedHosts() {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
  std::vector<tLinkInfo> result;
  result.reserve(sLinkedHostMap.size());
  // A claimed entry appears as the table has it, without its holder's unreleased changes.
  for (const auto& entry : sLinkedHostMap) result.push_back(entry.second);
  return result;
}

void resetUpdateStatii(tLinkInfo& info) {
  std::fill(std::begin(info.mUpdateStatii), std::end(info.mUpdateStatii), false);
}

bool validhostID(const char* hostID) {
  return hostID != nullptr && hostID[0] != '\0';
}

bool isNewStyleHostID(const std::string& hostID) {
  return hostID.size() == kNewStyleIDLength &&
         std::count(hostID.begin(), hostID.end(), '-') == kNewStyleIDDashes;
}

}  // namespace DiscoveryEngine
