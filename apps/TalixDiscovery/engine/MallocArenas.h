// The process's malloc arenas: one per processor instead of glibc's one per
// thread (up to eight per processor).
#pragma once

namespace DiscoveryEngine {

// Limits malloc to one arena per processor. Called first in main, before any
// thread starts. With an arena per thread, every one of the ten workers grows
// a heap of its own, page by page (a system call and a page fault each), the
// first times it copies a host, and the copies the trader keeps are spread
// over as many heaps as there were workers.
void LimitMallocArenas();

}  // namespace DiscoveryEngine
