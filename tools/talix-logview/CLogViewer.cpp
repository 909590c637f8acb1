#include "CLogViewer.h"

#include <string>

#include "LogRecordFormat.h"

namespace TalixLogView {

CLogViewer::CLogViewer(const tLogViewConfig& config, bool color, std::FILE* out, tDoneHook onDone)
    : mConfig(config), mColor(color), mOut(out), mOnDone(onDone) {}

void CLogViewer::LogMessage(const Talix::tLogEvent& event) {
  if (!PassesFilters(event, mConfig)) return;
  const std::string line = mConfig.json ? FormatJson(event) : FormatLine(event, mColor);
  std::lock_guard<std::mutex> guard(mLock);
  if (mConfig.count != 0 && mShown >= mConfig.count) return;
  std::fputs(line.c_str(), mOut);
  std::fputc('\n', mOut);
  std::fflush(mOut);
  if (++mShown == mConfig.count && mOnDone != nullptr) mOnDone();
}

unsigned long CLogViewer::shown() const {
  std::lock_guard<std::mutex> guard(mLock);
  return mShown;
}

}  // namespace TalixLogView
