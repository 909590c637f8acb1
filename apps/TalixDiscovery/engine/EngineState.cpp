#include "engine/EngineState.h"

#include "trading/TradingServiceUtils.h"

namespace DiscoveryEngine {

// Order matters: objects of one unit are destroyed in reverse order, so the
// dispatcher (whose destructor joins the workers) goes before the trader access.
std::unique_ptr<CTradingServiceUtils> sTSUtils;
CThreadManager sThreadManager;

}  // namespace DiscoveryEngine
