#include "engine/HostIdentity.h"

#include <mutex>

#include "net/KoPortingHost.h"

namespace DiscoveryEngine {

std::string ProcessHostID() {
  static std::mutex sIdentityLock;
  static std::string sHostID;  // guarded by sIdentityLock; never empty once set
  std::lock_guard<std::mutex> guard(sIdentityLock);
  if (sHostID.empty()) sHostID = KoPorting::GetLocalHostUniqueID();
  return sHostID;
}

}  // namespace DiscoveryEngine
