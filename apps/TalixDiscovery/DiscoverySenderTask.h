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
//          a change of the host's offers adds one to the instance and is
//          announced at once by an extra Ping (at most 4 extra pings in any
//          second; the 7000 ms rhythm stays)
//   stop:  Stop() clears the running flag and wakes the thread; the thread
//          ends before its next Ping and Stop() joins it.
//
// What counts as a change of the host's offers:
//   - an export, withdrawal or modification of the generation's trader by a
//     client through its Register interface (an application, with or without
//     the library); the engine's copies of other hosts' offers are written
//     in-process and are not changes;
//   - the engine withdrawing a dead local offer;
//   - a new text of "Discovery/Instance", which applications rewrite to ask
//     for an announce. The store is watched (CKoRegistryWatch), re-read after
//     each ping and, where it cannot be watched, every kInstanceFallbackReadMs.
//     A new text within kLibraryNoticeMs of a trader write is that write's own
//     notice (the library rewrites the text after changing offers) and is not
//     counted again.
// Changes are announced once they have been quiet for kAnnounceQuietMs, or
// kAnnounceHoldMaxMs after the first of a stream: one library export (the
// export, the Offer_ID stamp, the text) is one announce.
//
// Instance numbers past the largest 64-bit number go on from 0. Before a
// number is announced, the store holds one at or above it (written
// kInstanceReserve ahead), so a next process starts above every number this
// one announced without a durable write per change.
#pragma once

#include <omniORB4/CORBA.h>

#include <atomic>
#include <chrono>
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
// Extra pings that announce a changed instance, at most this many a second.
constexpr int kMaxExtraPingsPerSecond = 4;
// A change is announced once no further change came for this long (ms) ...
constexpr int kAnnounceQuietMs = 10;
// ... or this long after the first change of a stream that goes on (ms).
constexpr int kAnnounceHoldMaxMs = 50;
// A new "Discovery/Instance" text this soon after a trader write is taken for
// that write's notice (ms): the library writes it, durably, after the offer,
// and waits up to 2 s for a store busy with another program.
constexpr int kLibraryNoticeMs = 2500;
// How often the text is read where the store cannot be watched (ms).
constexpr int kInstanceFallbackReadMs = 1000;
// A store written in place is read again this much later (ms): its commit may
// not have been visible yet when the write was reported.
constexpr int kInstanceRereadMs = 50;
// How far ahead of the announced instance "Discovery/AnnouncedInstance" is
// written.
constexpr CORBA::LongLong kInstanceReserve = 1000;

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

// True when stored, a number kept for the next process, is at or above
// instance and at most kInstanceReserve above it (so that it was written for
// this run of numbers). Across the wrap to 0 it answers false: one write more.
bool InstanceCoveredBy(CORBA::LongLong stored, CORBA::LongLong instance);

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
  class CChangeListeners;

  // Waits until the time given, a wake-up or a report of watchFd (-1: none);
  // false when Stop() was called.
  bool waitUntil(tClock::time_point until, int watchFd);
  // A change of the host's offers that the thread must announce. Any thread;
  // returns at once.
  void noteOfferWrite();
  // The offer writes noted since the last call: false when none, otherwise
  // the times of the first and the last.
  bool takeOfferWrites(tClock::time_point& first, tClock::time_point& last);
  // When the next extra ping is allowed (now when one is), from those sent in
  // the last second (mExtraPings).
  tClock::time_point nextExtraPing(tClock::time_point now);

  std::atomic<bool> mRunning{false};
  std::atomic<std::time_t> mLastPing{0};
  std::atomic<std::uint64_t> mFailedSends{0};
  bool mReset = true;  // touched by the sender thread only
  const int mPingPeriodMs;

  int mWakeFd = -1;  // eventfd: Stop() and noted writes wake the thread
  std::mutex mWakeLock;
  bool mStopRequested = false;                 // guarded by mWakeLock
  bool mWritesNoted = false;                   // guarded by mWakeLock
  tClock::time_point mFirstWrite, mLastWrite;  // guarded by mWakeLock
  std::deque<tClock::time_point> mExtraPings;  // sender thread only: the last second's
};
