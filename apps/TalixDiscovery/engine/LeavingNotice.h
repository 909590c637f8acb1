// The leaving notice of a host that stops cleanly, as it travels:
// GenericSimpleMethod(Miop::kLeavingNoticeCommand, tag, host identifier).
//
// The tag binds the notice to the process that sends it, by the instance of
// its latest ping. The notice goes out twice; a copy held up on the way can
// arrive after the host was started again and pinged anew, and must then not
// take the new process's copies away. A receiver takes a notice only when its
// tag is that of the instance of the host's latest handled ping or of one a
// little after it: the pings that announced the host's last changes may have
// been lost, or still be queued, when the notice comes. A restarted process
// starts far above its predecessor's instances (the stored number runs well
// ahead of every instance announced), so a late copy of the predecessor's
// notice is never within that window.
#pragma once

#include <omniORB4/CORBA.h>

namespace DiscoveryEngine {

// The tag of instance: 1 to 2^31 - 1, consecutive instances giving different
// tags. Never 0: senders built before the tag send 0, and such a notice cannot
// be told from a late copy, so it is not taken (the host expires as any
// silent host does).
CORBA::Long LeavingNoticeTag(CORBA::LongLong instance);

// How many instances after the latest handled ping a notice's tag may name.
constexpr CORBA::Long kLeavingNoticeWindow = 256;

// True when tag names pingInstance or one of the kLeavingNoticeWindow
// instances after it. Never for tag 0.
bool LeavingNoticeMatches(CORBA::Long tag, CORBA::LongLong pingInstance);

}  // namespace DiscoveryEngine
