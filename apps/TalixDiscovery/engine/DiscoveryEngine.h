// The engine's one door for the service: closing its intake and stopping its
// threads (the stop sequence of DiscoveryORB.h), what it counts as it works,
// and a look at its linked hosts, for the service's status file, its metrics
// and its status line. The service goes through here rather than reaching
// the dispatcher or taking the table's lock itself.
//
// Counting is lock-free (relaxed atomics): the Note* calls sit on the ORB's
// listener thread and the workers and never wait. Reading takes a consistent
// view of each figure, not of all of them together.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace DiscoveryEngine {

// Why a received ping was not handled.
enum class tPingDrop {
  kOversized,          // identifier or trader reference over the intake bounds
  kUnusableReference,  // the trader reference cannot be encoded
  kMalformedID,        // missing, empty or not of the new style
  kNoTraderAccess,     // the engine has no local trader yet
  kEntryBusy,          // another worker holds the host's entry
  kQueueClosed,        // the engine was stopping: its queue refused the command
};
constexpr std::size_t kPingDropReasons = 6;
// The reason's name in the status file and the metrics (snake_case).
const char* PingDropName(tPingDrop reason);

// How one replication attempt of a host ended: every type copied, some of
// them, or none.
enum class tReplicationResult { kComplete, kPartial, kFailed };
constexpr std::size_t kReplicationResults = 3;
const char* ReplicationResultName(tReplicationResult result);

// Upper bounds (seconds) of the replication-duration histogram's buckets; a
// last bucket without bound follows.
constexpr std::array<double, 10> kReplicationBucketBoundsS = {0.005, 0.01, 0.025, 0.05, 0.1,
                                                              0.25,  0.5,  1.0,   2.5,  10.0};

// --- the engine's threads. The first discovery servant starts them; each
// later generation's servant opens the intake again.

// Stops taking pings and returns at once: queued pings are dropped, a ping
// upcall waiting on a full queue gives up, and the workers end after their
// running command; a stopping worker begins no remote call whose reply brings
// object references. Any thread, engine threads and upcalls included.
void CloseIntake();
// After CloseIntake: waits until the workers have ended, at most timeoutMs.
// True when they have (or none ran). Not from an engine thread.
bool WaitForWorkersEnded(long timeoutMs);
// Stops the engine's threads for good and joins them, after their running
// commands. For the end of the process, once no generation runs. Not from an
// engine thread.
void StopThreads();

// --- counting; any thread, never blocks
void NotePingReceived();
void NotePingDropped(tPingDrop reason);
// A ping of this host went out, announcing instance.
void NotePingSent(std::int64_t instance);
// This host's own ping came back through the group.
void NoteOwnPingHeard();
void NoteReplication(tReplicationResult result, double seconds);
void NoteHostReaped();
void NoteLeavingNoticeReceived();
void NoteLeavingNoticeSent();
void NoteDeadOfferWithdrawn();
// A generation of the service's ORB starts (the first one included).
void NoteGenerationStarted();

// The counted figures since the process started.
struct tEngineFigures {
  std::uint64_t pingsReceived = 0;
  std::array<std::uint64_t, kPingDropReasons> pingsDropped{};
  std::uint64_t pingsSent = 0;
  std::array<std::uint64_t, kReplicationResults> replications{};
  // Attempts per bucket of kReplicationBucketBoundsS (not cumulative), the
  // last one past the last bound; and the sum of their durations.
  std::array<std::uint64_t, kReplicationBucketBoundsS.size() + 1> replicationBuckets{};
  double replicationSecondsSum = 0;
  std::uint64_t hostsReaped = 0;
  std::uint64_t leavingNoticesReceived = 0;
  std::uint64_t leavingNoticesSent = 0;
  std::uint64_t deadOffersWithdrawn = 0;
  std::uint64_t generation = 0;           // generations started; restarts are generation - 1
  std::size_t pingQueueDepth = 0;         // commands waiting for the dispatcher
  std::size_t replicationQueueDepth = 0;  // commands waiting for a worker
  std::int64_t announcedInstance = 0;     // instance of the last ping sent
  // Wall-clock time of the last ping sent (Unix seconds); empty before one.
  std::optional<double> lastOwnPingUnix;
  // Seconds since the last ping was sent, and since this host's own ping last
  // came back (monotonic clock); empty when it never happened.
  std::optional<double> lastOwnPingAgeS;
  std::optional<double> ownPingHeardAgeS;
};
// Reads the figures; takes the queues' locks for their depths, not sLock.
tEngineFigures ReadFigures();

// One linked host as the engine knows it (LinkInfo.h has the fields' rules).
struct tHostStatus {
  std::string hostID;
  std::int64_t instance = 0;
  bool replicated = false;
  std::int64_t lastHeardAgeS = 0;  // whole seconds of the engine's clock
  std::string source;              // "" when unknown
  std::string relay;               // "" when heard directly
  std::string trader;              // "host:port", "" when unreadable
};
// Every linked host but the local one, in key order. Takes sLock (waits for
// it; never call it on the listener thread).
std::vector<tHostStatus> LinkedHosts();
// Entries of the linked-host table, the local host's included. Takes sLock.
std::size_t LinkedHostCount();

}  // namespace DiscoveryEngine
