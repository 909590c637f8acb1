// Counts dropped input and says when a log line about it is due, so that a
// sender of garbage cannot grow a kept log without end: the first drop is
// reported at once, later ones as one count per interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace Miop {

// Thread-safe.
class CDropReport {
 public:
  using tClock = std::chrono::steady_clock;

  explicit CDropReport(std::chrono::milliseconds interval = std::chrono::seconds(10))
      : mInterval(interval) {}

  // Counts one drop at now. Returns the number of drops the caller should
  // report in one line (this one and those held back since the last line), or
  // 0 while the interval since the last line has not passed.
  std::uint64_t Note(tClock::time_point now = tClock::now()) {
    std::lock_guard<std::mutex> guard(mLock);
    ++mHeld;
    if (mReported && now - mLastLine < mInterval) return 0;
    return TakeLocked(now);
  }

  // The drops held back, when the interval since the last line has passed and
  // some are held; 0 otherwise. For a periodic caller, so that a burst's tail
  // is reported without a further drop.
  std::uint64_t Due(tClock::time_point now = tClock::now()) {
    std::lock_guard<std::mutex> guard(mLock);
    if (mHeld == 0 || (mReported && now - mLastLine < mInterval)) return 0;
    return TakeLocked(now);
  }

  std::chrono::milliseconds interval() const { return mInterval; }

 private:
  std::uint64_t TakeLocked(tClock::time_point now) {
    const std::uint64_t count = mHeld;
    mHeld = 0;
    mReported = true;
    mLastLine = now;
    return count;
  }

  const std::chrono::milliseconds mInterval;
  std::mutex mLock;
  std::uint64_t mHeld = 0;
  bool mReported = false;
  tClock::time_point mLastLine;
};

}  // namespace Miop
