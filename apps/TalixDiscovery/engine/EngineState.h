// The engine's process-wide state beside the linked-host table: the access to
// the local trader and the dispatcher. It carries over from one generation of
// the discovery ORB to the next.
#pragma once

#include <memory>

#include "engine/ThreadManager.h"

class CTradingServiceUtils;

namespace DiscoveryEngine {

// The engine's access to the local trader; null until the first servant's Init,
// replaced by every later Init. Read, replaced and called only while holding
// sLock (LinkedHostTable.h).
extern std::unique_ptr<CTradingServiceUtils> sTSUtils;

// The dispatcher and its pool of workers; started by the first servant.
// Destroyed at exit before sTSUtils, so that no worker outlives the state it
// uses.
extern CThreadManager sThreadManager;

}  // namespace DiscoveryEngine
