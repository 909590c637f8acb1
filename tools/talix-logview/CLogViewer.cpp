/*
 * Formats each record before taking the lock, then under it writes the line and updates the
 * counters that shown() and outputFailed() read.
 */
#include "CLogViewer.h"

#include <string>

#include "LogRecordFormat.h"

namespace TalixLogView {

CLogViewer::CLogViewer(const tLogViewConfig& config, bool color, std::FILE* out, tDoneHook onDone)
    : mConfig(config), mColor(color), mOut(out), mOnDone(onDone) {}

void CLogViewer::LogMessage(const Talix::tLogEvent& event) {
  if (!PassesFilters(event, mConfig)) return;
  const std::string line = mConfig.json ? FormatJson(event) : FormatLine(event, mColor);
  // mOnDone runs while this lock is held, so a hook that called shown() or outputFailed() would
  // deadlock.
  std::lock_guard<std::mutex> guard(mLock);
  if (mOutputFailed || (mConfig.count != 0 && mShown >= mConfig.count)) return;
  const bool written = std::fputs(line.c_str(), mOut) >= 0 && std::fputc('\n', mOut) != EOF &&
                       std::fflush(mOut) == 0;
  if (!written) {
    mOutputFailed = true;
    if (mOnDone != nullptr) mOnDone();
    return;
  }
  // With a count of 2, the second record calls the hook and the check above drops the third.
  if (++mShown == mConfig.count && mOnDone != nullptr) mOnDone();
}

unsigned long CLogViewer::shown() const {
  std::lock_guard<std::mutex> guard(mLock);
  return mShown;
}

bool CLogViewer::outputFailed() const {
  std::lock_guard<std::mutex> guard(mLock);
  return mOutputFailed;
}

}  // namespace TalixLogView
