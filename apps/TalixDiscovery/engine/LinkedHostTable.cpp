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

int ClaimLinkedHost(const std::string& hostID, tLinkInfo& info) {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
  auto it = sLinkedHostMap.find(hostID);
  if (it == sLinkedHostMap.end()) return kNoEntry;
  if (it->second.mInUse) return kAlreadyClaimed;
  it->second.mInUse = true;
  info = it->second;
  return kClaimed;
}

int ReleaseLinkedHost(const std::string& hostID, tLinkInfo& info) {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
  if (!guard.locked()) return 0;
  info.mInUse = false;
  auto it = sLinkedHostMap.find(hostID);
  if (it != sLinkedHostMap.end()) {
    it->second = info;
    return 0;
  }
  // Removed while claimed: the removal withdrew the host's copies, so the
  // holder's "replicated" marks no longer describe the local trader.
  tLinkInfo recreated = info;
  recreated.mUpdated = false;
  resetUpdateStatii(recreated);
  sLinkedHostMap.emplace(hostID, recreated);
  return 0;
}

std::vector<tLinkInfo> SnapshotLinkedHosts() {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
  std::vector<tLinkInfo> result;
  result.reserve(sLinkedHostMap.size());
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
