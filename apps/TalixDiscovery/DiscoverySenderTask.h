// The ping sender: announces this host to the discovery group.
//
// One sender per generation, on one thread:
//
//   start: read the host identifier and "Discovery/Instance";
//          instance = the stored number + 42
//   cycle: [first cycle only: take the generation's references, instance + 1]
//          pause 7000 ms -> Ping(host id, Lookup, instance) -> re-read
//          "Discovery/Instance"; a changed text adds one to the instance
//   stop:  Stop() clears the running flag and cuts the pause short; the thread
//          ends before its next Ping and Stop() joins it.
#pragma once

#include <omniORB4/CORBA.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "DiscoveryORB.h"

// Period of the pings (ms).
constexpr int kPingPeriodMs = 7000;
// What a sender adds to the stored instance number when it starts.
constexpr CORBA::LongLong kInstanceStartOffset = 42;

// The instance number a sender starts from: the text read as a decimal
// number the way atoll does (leading blanks and a sign, digits up to the first
// other character, 0 without leading digits; out-of-range values saturate),
// plus kInstanceStartOffset.
CORBA::LongLong InitialPingInstance(const std::string& storedText);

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

 private:
  // Pauses for the ping period; false when Stop() cut the pause short.
  bool pause();

  std::atomic<bool> mRunning{false};
  bool mReset = true;  // touched by the sender thread only
  const int mPingPeriodMs;

  std::mutex mStopLock;  // guards mStopRequested for the pause
  std::condition_variable mStopCond;
  bool mStopRequested = false;
};
