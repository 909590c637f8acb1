// The linked-host table: one process-wide ordered map of tLinkInfo records,
// keyed by host identifier, and the recursive lock that guards it.
//
// Lock order: sLock is always taken before the log facility's lock; it is never
// held across a call to another host. It also serialises every write of the
// engine to the local trader and the engine's queries of the local trader.
#pragma once

#include <ace/Recursive_Thread_Mutex.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/LinkInfo.h"
#include "engine/PingOrigin.h"

namespace DiscoveryEngine {

// Ordered by byte-wise comparison of the identifiers (std::string compares its
// characters as unsigned char).
using tLinkedHostMap = std::map<std::string, tLinkInfo>;

// The table. Guarded by sLock; lives as long as the process (never destroyed,
// so that threads still running at exit never see it gone).
extern tLinkedHostMap& sLinkedHostMap;
// The engine's recursive lock. Never destroyed.
extern ACE_Recursive_Thread_Mutex& sLock;

// Results of GetEntryAndMarkAsInUse.
constexpr int kClaimed = 0;
constexpr int kAlreadyClaimed = -1;
constexpr int kNoEntry = -2;
// Result of ReleaseEntry when the host left while the entry was claimed.
constexpr int kReleasedLeaving = 1;

// The claim protocol. A worker claims an entry (the table marks it in use and
// gives it a claim token), works on its copy without the lock, and hands it
// back with ReleaseEntry. Only the holder of the current token can hand
// the entry back or remove it; a holder whose claim has gone (the entry was
// removed and made again by another worker) changes nothing. Operations that
// withdraw a host's copies or replace the local trader while an entry is
// claimed do not remove it: they mark it stale, and the holder's release then
// stores it as not replicated. So no second entry, and no second copy, of a
// host can be made while the first is still claimed.

// Claims the entry of hostID: marks it in use in the table and copies it into
// info (whose mInUse is then true and mClaimToken the claim's token). Returns
// kClaimed, kAlreadyClaimed (info untouched) or kNoEntry (info untouched).
// Takes sLock (may already be held).
int GetEntryAndMarkAsInUse(const std::string& hostID, tLinkInfo& info);

// Inserts info as a new entry claimed by the caller (info.mInUse and
// mClaimToken are set). The caller holds sLock and has checked that there is
// no entry for info.mHostID.
void InsertClaimedLinkedHost(tLinkInfo& info);

// Marks the table's entry claimed with a new token. The caller holds sLock.
void MarkClaimed(tLinkInfo& entry);

// Hands a claimed record back: clears info.mInUse and, when info still holds
// the entry's claim, stores the whole record in the table under hostID (as not
// replicated when the entry was marked stale meanwhile). A record whose claim
// has gone changes nothing in the table. When there is no entry at all, it is
// created from the record, marked as not replicated (mUpdated false, all
// mUpdateStatii false): its copies may be gone, so its next ping copies all six
// types again. Returns 0.
// When the host's leaving notice came while the entry was claimed (mLeaving),
// nothing is stored: the entry stays claimed by the caller (info keeps its
// claim) and kReleasedLeaving is returned; the caller then withdraws the
// host's copies and removes the entry with EraseClaimedLinkedHost, so that no
// copy made during the claim stays behind. Takes sLock (may already be held).
int ReleaseEntry(const std::string& hostID, tLinkInfo& info);

// The intake's fast path, for the ORB's listener thread, which must never
// wait: when sLock can be taken at once (try-lock; recursive, so also when the
// caller holds it), hostID has an entry that no worker holds and that was
// replicated completely at instance, records the ping as a worker would for
// such a ping (mLastPingTime = now, mUsesHostID true, and the ping's origin,
// trader and instance: RecordPingOrigin) and returns true.
// Otherwise changes nothing and returns false: the ping takes the queue. The
// caller has excluded the local host.
bool RefreshReplicatedAtIntake(const std::string& hostID, std::int64_t instance, std::int64_t now,
                               const tPingOrigin& origin, const std::string& trader);

// Sets what a handled ping says about where it came from: mPingSource,
// mRelay, mTrader (TraderEndpoint of the ping's reference) and its instance
// (mPingInstance). Both paths of a ping, at intake and on a worker, record it
// through here.
void RecordPingOrigin(tLinkInfo& info, const tPingOrigin& origin, const std::string& trader,
                      std::int64_t instance);

// Removes the entry of hostID if it is still claimed with token. Takes sLock.
void EraseClaimedLinkedHost(const std::string& hostID, std::uint64_t token);

// After a host's copies were withdrawn from the local trader or the local
// trader was replaced: marks the entry as not replicated (mUpdated false, all
// mUpdateStatii false) with no liveness counts, and stale when it is claimed.
// The caller holds sLock.
void MarkNotReplicated(tLinkInfo& entry);

// A copy of every entry, in key order. Takes sLock.
std::vector<tLinkInfo> SnapshotLinkedHosts();

// Sets all six mUpdateStatii of info to false.
void resetUpdateStatii(tLinkInfo& info);

// True when hostID is present (not null) and not empty.
bool validhostID(const char* hostID);

// True when hostID is exactly 17 characters long and exactly five of them are
// '-', wherever they stand (the form of a hardware address "00-1b-63-aa-bb-cc").
bool isNewStyleHostID(const std::string& hostID);

}  // namespace DiscoveryEngine
