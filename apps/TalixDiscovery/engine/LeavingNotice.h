// The leaving notice of a host that stops cleanly, as it travels:
// GenericSimpleMethod(Miop::kLeavingNoticeCommand, tag, host identifier).
//
// The tag binds the notice to the process that sends it, by the instance of
// its latest ping. The notice goes out twice; a copy held up on the way can
// arrive after the host was started again and pinged anew, and must then not
// take the new process's copies away. A receiver takes a notice only when its
// tag is that of the instance of the host's latest handled ping.
#pragma once

#include <omniORB4/CORBA.h>

namespace DiscoveryEngine {

// The tag of instance: 1 to 2^31 - 1, consecutive instances giving different
// tags. Never 0: senders built before the tag send 0, and such a notice cannot
// be told from a late copy, so it is not taken (the host expires as any
// silent host does).
CORBA::Long LeavingNoticeTag(CORBA::LongLong instance);

}  // namespace DiscoveryEngine
