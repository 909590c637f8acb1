// A datagram rate per sender, so that one noisy sender uses up its own
// allowance and not that of the others: one token bucket per sender address,
// in a table of bounded size that forgets the sender heard least recently
// when a new one comes and the table is full.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>

namespace TalixRelay {

// Not thread-safe: the relay's one loop owns it.
class CSenderRates {
 public:
  using tClock = std::chrono::steady_clock;

  // perSecond: datagrams a sender takes per second; a burst of one second's
  // worth passes. maxSenders: senders remembered at once (at least 1).
  CSenderRates(double perSecond, std::size_t maxSenders);

  // Takes one datagram of the sender at address (network order) at now:
  // false when the sender is over its rate. A sender that is new, or was
  // forgotten, starts with a full bucket.
  bool Take(in_addr_t address, tClock::time_point now);

  std::size_t senders() const { return mBuckets.size(); }

 private:
  struct tBucket {
    double tokens = 0;
    tClock::time_point last;
    std::list<in_addr_t>::iterator age;  // position in mByAge
  };

  double mPerSecond;
  std::size_t mMaxSenders;
  std::unordered_map<in_addr_t, tBucket> mBuckets;
  std::list<in_addr_t> mByAge;  // least recently heard first
};

}  // namespace TalixRelay
