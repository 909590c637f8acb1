/*
 * Caps glibc's malloc at one arena with a single mallopt call.
 */
#include "engine/MallocArenas.h"

#include <malloc.h>

namespace DiscoveryEngine {

void LimitMallocArenas() {
  mallopt(M_ARENA_MAX, 1);
}

}  // namespace DiscoveryEngine
