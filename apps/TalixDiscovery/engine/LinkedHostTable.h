// The linked-host table: one process-wide ordered map of tLinkInfo records,
// keyed by host identifier, and the recursive lock that guards it.
//
// Lock order: sLock is always taken before the log facility's lock; it is never
// held across a call to another host. It also serialises every write of the
// engine to the local trader and the engine's queries of the local trader.
#ifndef TALIX_DISCOVERY_ENGINE_LINKEDHOSTTABLE_H
#define TALIX_DISCOVERY_ENGINE_LINKEDHOSTTABLE_H

#include <ace/Recursive_Thread_Mutex.h>

#include <map>
#include <string>
#include <vector>

#include "engine/LinkInfo.h"

namespace DiscoveryEngine {

// Ordered by byte-wise comparison of the identifiers (std::string compares its
// characters as unsigned char).
using tLinkedHostMap = std::map<std::string, tLinkInfo>;

// The table. Guarded by sLock; lives as long as the process (never destroyed,
// so that threads still running at exit never see it gone).
extern tLinkedHostMap& sLinkedHostMap;
// The engine's recursive lock. Never destroyed.
extern ACE_Recursive_Thread_Mutex& sLock;

// Results of ClaimLinkedHost.
constexpr int kClaimed = 0;
constexpr int kAlreadyClaimed = -1;
constexpr int kNoEntry = -2;

// Claims the entry of hostID: marks it in use in the table and copies it into
// info (whose mInUse is then true). Returns kClaimed, kAlreadyClaimed (info
// untouched) or kNoEntry (info untouched). Takes sLock (may already be held).
int ClaimLinkedHost(const std::string& hostID, tLinkInfo& info);

// Hands a claimed record back: clears info.mInUse and stores the whole record
// in the table under hostID. When the entry was removed meanwhile (by the
// rebuild), it is created again from the record, but marked as not yet
// replicated (mUpdated false, all mUpdateStatii false), because the removal
// withdrew the host's copies: its next ping copies all six types again.
// Returns 0. Takes sLock (may already be held).
int ReleaseLinkedHost(const std::string& hostID, tLinkInfo& info);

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

#endif
