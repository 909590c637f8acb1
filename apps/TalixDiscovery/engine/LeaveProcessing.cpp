// Leaving notices: a host that stops cleanly says so, and its copies go at
// once instead of after the 30 s expiry.
//
// A notice is taken only for a remote host that has an entry, only from the
// address that sent the host's latest handled ping (through a relay, the
// relay's): a notice forged from elsewhere changes nothing; and only when its
// tag is that of the instance of that ping or of one shortly after it
// (LeavingNotice.h): a late copy of an earlier process's notice changes
// nothing either. Then, under sLock:
//   entry free    --> claimed by this worker; copies withdrawn; entry removed
//   entry claimed --> marked leaving; its holder withdraws the copies and
//                     removes the entry when it hands it back (ReleaseEntry),
//                     so that copies the holder made meanwhile never stay
// A later ping of the host makes a new entry, as after the expiry: the notice
// cannot keep a host away that still pings.
#include <ace/Guard_T.h>
#include <ace/Log_Msg.h>

#include <Miop/CDropReport.h>

#include <cstdint>

#include "engine/CRB_Discovery.h"
#include "engine/EngineLog.h"
#include "engine/LeavingNotice.h"
#include "engine/LinkedHostTable.h"
#include "logging/LoggerUtils.h"

using namespace DiscoveryEngine;

namespace {

constexpr long kColourLeaving = 0x80;
using KoLogger::kSevWarning;

// Notices refused for their sender, for one log line per interval: a flood of
// forged notices must not flood the log.
Miop::CDropReport sRefusedNotices;
// Notices whose tag is not that of the host's latest ping, likewise.
Miop::CDropReport sStaleNotices;

enum class tLeave { kIgnored, kRefused, kStale, kRemoveNow, kMarked };

}  // namespace

CORBA::Long DiscoveryEngine::LeavingNoticeTag(CORBA::LongLong instance) {
  constexpr std::uint64_t kTags = 0x7FFFFFFF;  // 2^31 - 1: every positive CORBA::Long
  return static_cast<CORBA::Long>(static_cast<std::uint64_t>(instance) % kTags + 1);
}

bool DiscoveryEngine::LeavingNoticeMatches(CORBA::Long tag, CORBA::LongLong pingInstance) {
  constexpr std::int64_t kTags = 0x7FFFFFFF;
  if (tag <= 0) return false;
  // Tags count instances modulo kTags: how far the notice's instance is after the ping's.
  std::int64_t ahead = (static_cast<std::int64_t>(tag) - LeavingNoticeTag(pingInstance)) % kTags;
  if (ahead < 0) ahead += kTags;
  return ahead <= kLeavingNoticeWindow;
}

void CRB_Discovery::DoLeaveProcessing(const std::string& hostID, const std::string& source,
                                      CORBA::Long tag) {
  if (!validhostID(hostID.c_str()) || !isNewStyleHostID(hostID) || IsLocalHost(hostID)) return;
  if (source.empty()) return;

  tLeave outcome = tLeave::kIgnored;
  tLinkInfo info;
  {
    ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
    if (!guard.locked()) return;
    auto it = sLinkedHostMap.find(hostID);
    if (it != sLinkedHostMap.end()) {
      tLinkInfo& entry = it->second;
      if (entry.mPingSource != source) {
        outcome = tLeave::kRefused;
      } else if (!LeavingNoticeMatches(tag, entry.mPingInstance)) {
        outcome = tLeave::kStale;
      } else if (entry.mInUse) {
        entry.mLeaving = true;  // the holder finishes (ReleaseEntry)
        outcome = tLeave::kMarked;
      } else {
        MarkClaimed(entry);
        info = entry;
        outcome = tLeave::kRemoveNow;
      }
    }
  }
  if (outcome == tLeave::kRefused) {
    if (const auto count = sRefusedNotices.Note())
      ACE_DEBUG((LM_WARNING,
                 ACE_TEXT("Discovery: refused %Q leaving notice(s) from an address that is not "
                          "the host's, the last for %C from %C\n"),
                 static_cast<unsigned long long>(count), hostID.c_str(), source.c_str()));
    return;
  }
  if (outcome == tLeave::kStale) {
    if (const auto count = sStaleNotices.Note())
      ACE_DEBUG((LM_INFO,
                 ACE_TEXT("Discovery: ignored %Q leaving notice(s) not tagged with an instance "
                          "at or shortly after the host's latest ping, the last for %C (tag %d)\n"),
                 static_cast<unsigned long long>(count), hostID.c_str(), static_cast<int>(tag)));
    return;
  }
  if (outcome == tLeave::kMarked)
    logMessage(kColourLeaving, kSevWarning, "host %s is leaving; its copies go when released",
               hostID.c_str());
  if (outcome == tLeave::kRemoveNow) RemoveLeavingHost(hostID, info);
}

void CRB_Discovery::RemoveLeavingHost(const std::string& hostID, const tLinkInfo& info) {
  try {
    logMessage(kColourLeaving, kSevWarning, "REMOVING ENTRIES for leaving id %s", hostID.c_str());
    RemoveAllNodeInterfaces(hostID, info);
  } catch (...) {
    // The entry goes all the same; a copy left behind goes with a rebuild.
  }
  EraseClaimedLinkedHost(hostID, info.mClaimToken);
}
