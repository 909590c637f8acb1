#include "CSenderRates.h"

#include <algorithm>

namespace TalixRelay {

CSenderRates::CSenderRates(double perSecond, std::size_t maxSenders)
    : mPerSecond(perSecond), mMaxSenders(std::max<std::size_t>(maxSenders, 1)) {}

bool CSenderRates::Take(in_addr_t address, tClock::time_point now) {
  auto it = mBuckets.find(address);
  if (it == mBuckets.end()) {
    if (mBuckets.size() >= mMaxSenders) {
      mBuckets.erase(mByAge.front());
      mByAge.pop_front();
    }
    tBucket fresh;
    fresh.tokens = mPerSecond;
    fresh.last = now;
    fresh.age = mByAge.insert(mByAge.end(), address);
    it = mBuckets.emplace(address, fresh).first;
  } else {
    mByAge.splice(mByAge.end(), mByAge, it->second.age);
  }
  tBucket& bucket = it->second;
  const double seconds = std::chrono::duration<double>(now - bucket.last).count();
  if (seconds > 0) {
    bucket.tokens = std::min(mPerSecond, bucket.tokens + seconds * mPerSecond);
    bucket.last = now;
  }
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

}  // namespace TalixRelay
