#include "DiscoverySenderTask.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "logging/CKoThreadInfo.h"
#include "logging/LoggerUtils.h"
#include "net/KoNetUtils.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPorting.h"

namespace {

const char* const kComponent = "Discovery";
const long kColourInfo = 0xFF00FF;
const long kColourError = 0xFF;
const long kSevInfo = 0;
const long kSevCritical = 6;
const size_t kMessageBufferBytes = 256;

// The text of "Discovery/Instance"; empty when nothing is stored.
std::string getRegistryInstance() {
  CKoRegistry registry;
  return registry.FindStringEntry(std::vector<std::string>{"Discovery"}, "Instance");
}

}  // namespace

CORBA::LongLong InitialPingInstance(const std::string& storedText) {
  errno = 0;
  const long long value = std::strtoll(storedText.c_str(), nullptr, 10);
  return static_cast<CORBA::LongLong>(value) + kInstanceStartOffset;
}

CDiscoverySenderTask::CDiscoverySenderTask(CDiscoveryORB& discoveryORB, const char* name,
                                           int pingPeriodMs)
    : CDiscoveryTask(discoveryORB, name ? name : ""), mPingPeriodMs(pingPeriodMs) {}

CDiscoverySenderTask::~CDiscoverySenderTask() {
  Stop();
}

void CDiscoverySenderTask::Stop() {
  {
    std::lock_guard<std::mutex> guard(mStopLock);
    mStopRequested = true;
  }
  mRunning = false;
  mStopCond.notify_all();
  wait();  // joins the thread; returns at once when none was started
}

bool CDiscoverySenderTask::pause() {
  std::unique_lock<std::mutex> lock(mStopLock);
  return !mStopCond.wait_for(lock, std::chrono::milliseconds(mPingPeriodMs),
                             [this] { return mStopRequested; });
}

int CDiscoverySenderTask::svc() {
  {
    std::lock_guard<std::mutex> guard(mStopLock);
    if (mStopRequested) return 0;
    mRunning = true;
  }
  CKoThreadInfo::Instance()->Init("Discovery_Sender");

  const std::string hostID = KoPorting::GetLocalHostUniqueID();
  Talix::Discovery_var group;
  CosTrading::Lookup_var lookup;
  std::string lastText = getRegistryInstance();
  CORBA::LongLong instance = InitialPingInstance(lastText);

  ACE_DEBUG((LM_DEBUG, ACE_TEXT("\nStarting to Ping...")));

  while (mRunning) {
    try {
      if (mReset) {
        char text[kMessageBufferBytes];
        snprintf(text, sizeof text, "Resetting send interfaces...\n");
        KoLogger::LogMessage(kSevInfo, kComponent, __FILE__, __LINE__, text, kColourInfo);
        group = Talix::Discovery::_duplicate(mDiscoveryORB.GetDiscoveryGroup());
        lookup = CosTrading::Lookup::_duplicate(mDiscoveryORB.GetLookup());
        mReset = false;
        ++instance;
      }
      if (!pause()) break;
      group->Ping(hostID.c_str(), lookup.in(), instance);
      const std::string text = getRegistryInstance();
      if (text != lastText) {
        ++instance;
        lastText = text;
      }
    } catch (...) {
      KoLogger::LogMessage(kSevCritical, kComponent, __FILE__, __LINE__,
                           "Exception occurred during send loop.", kColourError);
    }
  }
  mRunning = false;
  return 0;
}
