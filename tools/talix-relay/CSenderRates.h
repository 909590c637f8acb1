// A datagram rate per sender, so that one noisy sender uses up its own
// allowance and not that of the others: one token bucket per sender address,
// in a table of bounded size that forgets the sender heard least recently
// when a new one comes and the table is full.
//
// Source addresses on a subnet are easy to forge, and a forged address must
// not buy a fresh allowance: a sender the table does not know is admitted at
// a bounded pace and starts with a small burst, and every sender together
// stays within a total rate.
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

  // Senders the table takes in per second (and at once).
  static constexpr double kNewSendersPerSecond = 64;
  // Datagrams a new sender may send at once before its rate applies.
  static constexpr double kNewSenderBurst = 16;

  // perSecond: datagrams a sender takes per second; a burst of one second's
  // worth passes once the sender is known. totalPerSecond: datagrams all
  // senders together take per second. maxSenders: senders remembered at once
  // (at least 1).
  CSenderRates(double perSecond, double totalPerSecond, std::size_t maxSenders);

  // Takes one datagram of the sender at address (network order) at now:
  // false when the sender is over its rate, the senders together are over
  // the total, or the sender is new and too many new senders came lately.
  bool Take(in_addr_t address, tClock::time_point now);

  std::size_t senders() const { return mBuckets.size(); }

 private:
  struct tBucket {
    double tokens = 0;
    tClock::time_point last;
    std::list<in_addr_t>::iterator age;  // position in mByAge (senders' buckets only)

    // Adds what rate per second gave since last, up to capacity.
    void Refill(double rate, double capacity, tClock::time_point now);
  };

  double mPerSecond;
  double mTotalPerSecond;
  tBucket mTotal;       // every sender together
  tBucket mNewSenders;  // admissions of senders the table does not hold
  std::size_t mMaxSenders;
  std::unordered_map<in_addr_t, tBucket> mBuckets;
  std::list<in_addr_t> mByAge;  // least recently heard first
};

}  // namespace TalixRelay
