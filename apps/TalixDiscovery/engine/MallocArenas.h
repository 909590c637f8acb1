// The process's malloc arenas: one for every thread instead of glibc's one per
// thread (up to eight per processor).
#pragma once

namespace DiscoveryEngine {

// Limits malloc to one arena. Called first in main, before any thread starts.
// With an arena per thread, every one of the ten workers grows a heap of its
// own, page by page (a system call and a page fault each), the first times it
// copies a host, and the copies the trader keeps are spread over as many heaps
// as there were workers. With more than one arena, which one a worker gets is
// settled by the order in which the threads first allocate, and one host's
// replication took about 4 % more instructions (all of them in malloc and
// free) on the workers of one arena than on those of the other: its time
// depended on which worker took the ping.
// The threads rarely allocate at once (a worker waits on its host's trader for
// most of a replication), so the one lock costs little.
void LimitMallocArenas();

}  // namespace DiscoveryEngine
