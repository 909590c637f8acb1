/*
 * Limits datagrams with token buckets: one per sender address, one for all senders together and
 * one for the admission of new senders. A datagram passes when both the total and its sender's
 * bucket hold a whole token, and then takes one from each. mByAge lists the addresses from least
 * to most recently heard and must hold the same ones as mBuckets.
 */
#include "CSenderRates.h"

#include <algorithm>

namespace TalixRelay {

void CSenderRates::tBucket::Refill(double rate, double capacity, tClock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - last).count();
  if (seconds > 0) {
    // At 4000 a second, half a millisecond adds 2 tokens; the cap limits what a quiet sender saves
    // up.
    tokens = std::min(capacity, tokens + seconds * rate);
    last = now;
  }
}

CSenderRates::CSenderRates(double perSecond, double totalPerSecond, std::size_t maxSenders)
    : mPerSecond(perSecond),
      mTotalPerSecond(totalPerSecond),
      mMaxSenders(std::max<std::size_t>(maxSenders, 1)) {
  mTotal.tokens = mTotalPerSecond;
  mNewSenders.tokens = kNewSendersPerSecond;
  mTotal.last = mNewSenders.last = tClock::time_point::min();
}

bool CSenderRates::Take(in_addr_t address, tClock::time_point now) {
  // The constructor's minimum means "not started"; subtracting it from now would overflow.
  if (mTotal.last == tClock::time_point::min()) mTotal.last = mNewSenders.last = now;
  mTotal.Refill(mTotalPerSecond, mTotalPerSecond, now);
  if (mTotal.tokens < 1) return false;

  auto it = mBuckets.find(address);
  if (it == mBuckets.end()) {
    mNewSenders.Refill(kNewSendersPerSecond, kNewSendersPerSecond, now);
    if (mNewSenders.tokens < 1) return false;  // known senders keep their place
    mNewSenders.tokens -= 1;
    if (mBuckets.size() >= mMaxSenders) {
      mBuckets.erase(mByAge.front());
      mByAge.pop_front();
    }
    tBucket fresh;
    fresh.tokens = std::min(mPerSecond, kNewSenderBurst);
    fresh.last = now;
    fresh.age = mByAge.insert(mByAge.end(), address);
    it = mBuckets.emplace(address, fresh).first;
  } else {
    mByAge.splice(mByAge.end(), mByAge, it->second.age);
  }
  tBucket& bucket = it->second;
  bucket.Refill(mPerSecond, mPerSecond, now);
  if (bucket.tokens < 1) return false;
  // Both are charged only here, so a refused datagram costs the total nothing.
  bucket.tokens -= 1;
  mTotal.tokens -= 1;
  return true;
}

}  // namespace TalixRelay
