/*
 * Keeps the engine's running figures and turns them, with the linked-host table, into plain values
 * for reporting. The Note functions are called as events happen and update process-wide atomics
 * without taking a lock, so the dispatching thread and the workers never wait for each other here.
 * ReadFigures copies those atomics and adds the current queue depths, while LinkedHosts and
 * LinkedHostCount read the table under sLock. The remaining calls pass stop requests on to the
 * shared thread manager.
 */
#include "engine/DiscoveryEngine.h"

#include <ace/Guard_T.h>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "engine/EngineClock.h"
#include "engine/EngineState.h"
#include "engine/HostIdentity.h"
#include "engine/LinkedHostTable.h"

namespace DiscoveryEngine {
namespace {

using tCounter = std::atomic<std::uint64_t>;
// Each counter is atomic by itself, but nothing orders one against another, so none of them may be
// used to signal that other data is ready.
constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr std::int64_t kNever = 0;  // time stamps below: nothing happened yet

// The process's figures. Never destroyed: engine threads may still count
// while static destructors run.
struct tCounters {
  tCounter pingsReceived{0};
  std::array<tCounter, kPingDropReasons> pingsDropped{};
  tCounter pingsSent{0};
  std::array<tCounter, kReplicationResults> replications{};
  // One slot more than there are bounds: the last takes the replications slower than the highest
  // bound.
  std::array<tCounter, kReplicationBucketBoundsS.size() + 1> replicationBuckets{};
  tCounter replicationMicrosSum{0};
  tCounter hostsReaped{0};
  tCounter leavingReceived{0};
  tCounter leavingSent{0};
  tCounter deadOffersWithdrawn{0};
  tCounter generations{0};
  std::atomic<std::int64_t> announcedInstance{0};
  std::atomic<std::int64_t> lastPingWallMicros{kNever};
  std::atomic<std::int64_t> lastPingSteadyNanos{kNever};
  std::atomic<std::int64_t> ownPingHeardSteadyNanos{kNever};
};
tCounters& sCounters = *new tCounters;

void bump(tCounter& counter) {
  counter.fetch_add(1, kRelaxed);
}

std::int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Names of the enumerators, in their order.
constexpr std::array<const char*, kPingDropReasons> kPingDropNames = {
    "oversized", "unusable_reference", "malformed", "no_trader", "entry_busy", "queue_closed"};
constexpr std::array<const char*, kReplicationResults> kReplicationResultNames = {
    "complete", "partial", "failed"};

// Raising the count for a new reason breaks the build here until the names are revisited. A name
// left out of the table would be a null pointer, which nameOf would return as it is.
static_assert(static_cast<std::size_t>(tPingDrop::kQueueClosed) + 1 == kPingDropReasons,
              "a name for every reason");
static_assert(static_cast<std::size_t>(tReplicationResult::kFailed) + 1 == kReplicationResults,
              "a name for every result");

template <class Enum, std::size_t N>
const char* nameOf(const std::array<const char*, N>& names, Enum value) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : "unknown";
}

// Age in seconds of a steady-clock stamp, or no value when the event has not happened yet. A stamp
// 2,500,000,000 ns old gives 2.5.
std::optional<double> ageSince(std::int64_t steadyStamp) {
  if (steadyStamp == kNever) return std::nullopt;
  return std::max<std::int64_t>(0, steadyNanos() - steadyStamp) / 1e9;
}

}  // namespace

const char* PingDropName(tPingDrop reason) {
  return nameOf(kPingDropNames, reason);
}

const char* ReplicationResultName(tReplicationResult result) {
  return nameOf(kReplicationResultNames, result);
}

void CloseIntake() {
  sThreadManager.StopIntake();
}

bool WaitForWorkersEnded(long timeoutMs) {
  return sThreadManager.WaitForStop(timeoutMs);
}

void StopThreads() {
  sThreadManager.Shutdown();
}

void NotePingReceived() {
  bump(sCounters.pingsReceived);
}

// The reason indexes the array unchecked, so it must be one of the enumerators that
// kPingDropReasons counts.
void NotePingDropped(tPingDrop reason) {
  bump(sCounters.pingsDropped[static_cast<std::size_t>(reason)]);
}

void NotePingSent(std::int64_t instance) {
  bump(sCounters.pingsSent);
  sCounters.announcedInstance.store(instance, kRelaxed);
  // The send time is kept on two clocks: wall time to be shown as a date, steady time for the age,
  // which a change of the system clock must not distort.
  const auto wall = std::chrono::system_clock::now().time_since_epoch();
  sCounters.lastPingWallMicros.store(
      std::chrono::duration_cast<std::chrono::microseconds>(wall).count(), kRelaxed);
  sCounters.lastPingSteadyNanos.store(steadyNanos(), kRelaxed);
}

void NoteOwnPingHeard() {
  sCounters.ownPingHeardSteadyNanos.store(steadyNanos(), kRelaxed);
}

void NoteReplication(tReplicationResult result, double seconds) {
  bump(sCounters.replications[static_cast<std::size_t>(result)]);
  // Finds the first bound not below the duration, so a duration equal to a bound counts in that
  // bound's slot. With bounds 0.1 and 1, for example, 0.1 s goes to slot 0, 0.5 s to slot 1 and 3
  // s to slot 2. Each replication is counted in one slot only; the slots are not cumulative.
  const auto bound =
      std::lower_bound(kReplicationBucketBoundsS.begin(), kReplicationBucketBoundsS.end(), seconds);
  bump(sCounters.replicationBuckets[bound - kReplicationBucketBoundsS.begin()]);
  // Summed as whole microseconds so that one integer atomic add is enough: 0.25 s adds 250000, and
  // ReadFigures divides by 1e6 again.
  sCounters.replicationMicrosSum.fetch_add(static_cast<std::uint64_t>(std::max(0.0, seconds) * 1e6),
                                           kRelaxed);
}

void NoteHostReaped() {
  bump(sCounters.hostsReaped);
}

void NoteLeavingNoticeReceived() {
  bump(sCounters.leavingReceived);
}

void NoteLeavingNoticeSent() {
  bump(sCounters.leavingSent);
}

void NoteDeadOfferWithdrawn() {
  bump(sCounters.deadOffersWithdrawn);
}

void NoteGenerationStarted() {
  bump(sCounters.generations);
}

// Not a snapshot of one instant: events counted during the copying may show in one figure and not
// yet in a related one.
tEngineFigures ReadFigures() {
  const tCounters& c = sCounters;
  tEngineFigures f;
  f.pingsReceived = c.pingsReceived.load(kRelaxed);
  for (std::size_t i = 0; i < kPingDropReasons; ++i)
    f.pingsDropped[i] = c.pingsDropped[i].load(kRelaxed);
  f.pingsSent = c.pingsSent.load(kRelaxed);
  for (std::size_t i = 0; i < kReplicationResults; ++i)
    f.replications[i] = c.replications[i].load(kRelaxed);
  for (std::size_t i = 0; i < f.replicationBuckets.size(); ++i)
    f.replicationBuckets[i] = c.replicationBuckets[i].load(kRelaxed);
  f.replicationSecondsSum = c.replicationMicrosSum.load(kRelaxed) / 1e6;
  f.hostsReaped = c.hostsReaped.load(kRelaxed);
  f.leavingNoticesReceived = c.leavingReceived.load(kRelaxed);
  f.leavingNoticesSent = c.leavingSent.load(kRelaxed);
  f.deadOffersWithdrawn = c.deadOffersWithdrawn.load(kRelaxed);
  f.generation = c.generations.load(kRelaxed);
  f.pingQueueDepth = sThreadManager.QueuedInDispatcher();
  f.replicationQueueDepth = sThreadManager.QueuedInPool();
  f.announcedInstance = c.announcedInstance.load(kRelaxed);
  const std::int64_t wall = c.lastPingWallMicros.load(kRelaxed);
  // Before the first ping is sent, the field keeps its default instead of showing the epoch as a
  // date.
  if (wall != kNever) f.lastOwnPingUnix = wall / 1e6;
  f.lastOwnPingAgeS = ageSince(c.lastPingSteadyNanos.load(kRelaxed));
  f.ownPingHeardAgeS = ageSince(c.ownPingHeardSteadyNanos.load(kRelaxed));
  return f;
}

std::vector<tHostStatus> LinkedHosts() {
  const std::string local = ProcessHostID();
  const std::int64_t now = Now();
  std::vector<tHostStatus> hosts;
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
  if (!guard.locked()) return hosts;
  hosts.reserve(sLinkedHostMap.size());
  for (const auto& entry : sLinkedHostMap) {
    const tLinkInfo& info = entry.second;
    if (entry.first == local) continue;
    tHostStatus host;
    host.hostID = entry.first;
    host.instance = info.mInstance;
    host.replicated = info.mUpdated;
    // The time was read before waiting for the lock, so a ping handled meanwhile can be newer than
    // it; the age is then 0 rather than negative.
    host.lastHeardAgeS = std::max<std::int64_t>(0, now - info.mLastPingTime);
    host.source = info.mPingSource;
    host.relay = info.mRelay;
    host.trader = info.mTrader;
    hosts.push_back(std::move(host));
  }
  return hosts;
}

// Counts the local host's entry too when the table has one, so the result can exceed the number of
// hosts LinkedHosts returns.
std::size_t LinkedHostCount() {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(sLock);
  return sLinkedHostMap.size();
}

}  // namespace DiscoveryEngine
