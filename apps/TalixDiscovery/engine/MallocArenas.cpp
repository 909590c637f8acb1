#include "engine/MallocArenas.h"

#include <malloc.h>

#include <algorithm>
#include <thread>

namespace DiscoveryEngine {

void LimitMallocArenas() {
  const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  mallopt(M_ARENA_MAX, processors);
}

}  // namespace DiscoveryEngine
