// The ping sender: announces this host to the discovery group.
//
// One sender per generation, on one thread:
//
//   start: read the host identifier (once per process) and
//          "Discovery/Instance"; instance = the stored number + 42, but not
//          below the highest instance announced so far (this process's, or
//          the one stored under "Discovery/AnnouncedInstance")
//   cycle: [first cycle only: take the generation's references, instance + 1]
//          every 7000 ms: Ping(host id, Lookup, instance)
//          every 100 ms: re-read "Discovery/Instance"; a changed text adds one
//          to the instance and is announced at once by an extra Ping (at most
//          4 extra pings in any second; the 7000 ms rhythm stays)
//   stop:  Stop() clears the running flag and cuts the pause short; the thread
//          ends before its next Ping and Stop() joins it.
// Instance numbers past the largest 64-bit number go on from 0.
#pragma once

#include <omniORB4/CORBA.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>

#include "DiscoveryORB.h"

// Period of the pings (ms).
constexpr int kPingPeriodMs = 7000;
// What a sender adds to the stored instance number when it starts.
constexpr CORBA::LongLong kInstanceStartOffset = 42;
// How often the sender looks at "Discovery/Instance" between pings (ms).
constexpr int kInstancePollMs = 100;
// Extra pings that announce a changed instance, at most this many a second.
constexpr int kMaxExtraPingsPerSecond = 4;

// instance + step (step >= 0); a sum past the largest number goes on from 0.
CORBA::LongLong AdvancePingInstance(CORBA::LongLong instance, CORBA::LongLong step);

// The instance number a sender starts from: the text read as a decimal
// number the way atoll does (leading blanks and a sign, digits up to the first
// other character, 0 without leading digits; out-of-range values saturate),
// plus kInstanceStartOffset (AdvancePingInstance).
CORBA::LongLong InitialPingInstance(const std::string& storedText);

// The instance number a new sender starts from (before the one added by its
// first cycle): InitialPingInstance(storedText), raised to announced when an
// instance was announced before (announcedKnown) and it is not above it. So
// the instance that a host announces only grows, whatever restarted the
// generation, and a peer never takes a new trader for one it already copied.
CORBA::LongLong StartingPingInstance(const std::string& storedText, bool announcedKnown,
                                     CORBA::LongLong announced);

// The highest instance this process announced in a ping or, before its first
// ping, the one an earlier process stored; false when none is known. Any thread.
bool LastAnnouncedPingInstance(CORBA::LongLong& instance);

class CDiscoverySenderTask : public CDiscoveryTask {
 public:
  // discoveryORB must outlive this object; pingPeriodMs is the pause before
  // each ping (tests shorten it).
  CDiscoverySenderTask(CDiscoveryORB& discoveryORB, const char* name,
                       int pingPeriodMs = kPingPeriodMs);
  // Stops and joins the thread if it still runs.
  ~CDiscoverySenderTask() override;

  // The thread body. Catches everything at the cycle boundary; returns 0.
  int svc() override;

  // Clears the running flag, interrupts the pause and joins the thread.
  // Idempotent; must not be called from the sender's own thread.
  void Stop();

  bool IsRunning() const { return mRunning; }

  // Wall-clock time of the last ping sent (0 before the first). Any thread.
  std::time_t LastPingTime() const { return mLastPing; }
  // Pings whose send failed so far. Any thread.
  std::uint64_t FailedSends() const { return mFailedSends; }

 private:
  using tClock = std::chrono::steady_clock;
  // Waits until the time given; false when Stop() cut the wait short.
  bool waitUntil(tClock::time_point until);
  // Counts one extra ping at now against the last second's allowance; false
  // (and nothing counted) when the allowance is used up.
  bool takeExtraPing(tClock::time_point now);

  std::atomic<bool> mRunning{false};
  std::atomic<std::time_t> mLastPing{0};
  std::atomic<std::uint64_t> mFailedSends{0};
  bool mReset = true;  // touched by the sender thread only
  const int mPingPeriodMs;

  std::mutex mStopLock;  // guards mStopRequested for the pause
  std::condition_variable mStopCond;
  bool mStopRequested = false;
  std::deque<tClock::time_point> mExtraPings;  // sender thread only: the last second's
};
