#include "DiscoverySenderTask.h"

#include <ace/Log_Msg.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "engine/DiscoveryEngine.h"
#include "engine/EngineLog.h"
#include "engine/HostIdentity.h"
#include "logging/CKoThreadInfo.h"
#include "logging/LoggerUtils.h"
#include "net/KoNetUtils.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPorting.h"

namespace {

using DiscoveryEngine::kLoggingComponent;
using KoLogger::kSevCritical;
using KoLogger::kSevInfo;
const long kColourInfo = 0xFF00FF;
const long kColourError = 0xFF;
const size_t kMessageBufferBytes = 256;

// The text of "Discovery/Instance"; empty when nothing is stored.
std::string getRegistryInstance() {
  CKoRegistry registry;
  return registry.FindStringEntry(std::vector<std::string>{"Discovery"}, "Instance");
}

// The highest instance this process announced, also kept under
// "Discovery/AnnouncedInstance" for the next process. Peers that hold this
// host at some instance copy its offers again only when a ping carries another
// one: a new generation (a new, empty trader) that repeated an instance
// already announced would leave them with the old copies.
const char* const kAnnouncedInstanceName = "AnnouncedInstance";
std::mutex sAnnouncedLock;
bool sAnnouncedKnown = false;          // guarded by sAnnouncedLock
CORBA::LongLong sAnnounced = 0;        // guarded by sAnnouncedLock
CORBA::LongLong sAnnouncedStored = 0;  // the value last written; guarded by sAnnouncedLock

// The highest instance announced so far (by this process or, stored, by an
// earlier one); false when none is known.
bool lastAnnounced(CORBA::LongLong& instance) {
  std::lock_guard<std::mutex> guard(sAnnouncedLock);
  if (!sAnnouncedKnown) {
    CKoRegistry registry;
    const std::string text =
        registry.FindStringEntry(std::vector<std::string>{"Discovery"}, kAnnouncedInstanceName);
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (!text.empty() && end && *end == '\0' && errno == 0) {
      sAnnounced = sAnnouncedStored = value;
      sAnnouncedKnown = true;
    }
  }
  instance = sAnnounced;
  return sAnnouncedKnown;
}

// Notes instance as announced; with store, a new highest value is also
// written to the store. The sender stores its first ping's number only: a
// durable write per offer change would hold up the sender, and later numbers
// come from changed "Discovery/Instance" texts, which a next process starts
// from anyway.
void noteAnnounced(CORBA::LongLong instance, bool store) {
  std::lock_guard<std::mutex> guard(sAnnouncedLock);
  if (sAnnouncedKnown && instance <= sAnnounced) return;
  sAnnounced = instance;
  sAnnouncedKnown = true;
  if (!store || sAnnouncedStored == instance) return;
  CKoRegistry registry;
  if (registry.AddStringEntry(std::vector<std::string>{"Discovery"}, kAnnouncedInstanceName,
                              std::to_string(instance)) == 0)
    sAnnouncedStored = instance;
}

}  // namespace

bool LastAnnouncedPingInstance(CORBA::LongLong& instance) {
  return lastAnnounced(instance);
}

CORBA::LongLong AdvancePingInstance(CORBA::LongLong instance, CORBA::LongLong step) {
  CORBA::LongLong sum = 0;
  if (!__builtin_add_overflow(instance, step, &sum)) return sum;
  // Past the largest number: go on from 0. Receivers only compare numbers, so
  // the change is still seen.
  return (instance - std::numeric_limits<CORBA::LongLong>::max()) + (step - 1);
}

CORBA::LongLong InitialPingInstance(const std::string& storedText) {
  const long long value = std::strtoll(storedText.c_str(), nullptr, 10);
  return AdvancePingInstance(static_cast<CORBA::LongLong>(value), kInstanceStartOffset);
}

CORBA::LongLong StartingPingInstance(const std::string& storedText, bool announcedKnown,
                                     CORBA::LongLong announced) {
  const CORBA::LongLong initial = InitialPingInstance(storedText);
  return announcedKnown && initial <= announced ? announced : initial;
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

bool CDiscoverySenderTask::waitUntil(tClock::time_point until) {
  std::unique_lock<std::mutex> lock(mStopLock);
  return !mStopCond.wait_until(lock, until, [this] { return mStopRequested; });
}

bool CDiscoverySenderTask::takeExtraPing(tClock::time_point now) {
  while (!mExtraPings.empty() && now - mExtraPings.front() >= std::chrono::seconds(1))
    mExtraPings.pop_front();
  if (mExtraPings.size() >= std::size_t(kMaxExtraPingsPerSecond)) return false;
  mExtraPings.push_back(now);
  return true;
}

int CDiscoverySenderTask::svc() {
  {
    std::lock_guard<std::mutex> guard(mStopLock);
    if (mStopRequested) return 0;
    mRunning = true;
  }
  CKoThreadInfo::Instance()->Init("Discovery_Sender");

  const std::string hostID = DiscoveryEngine::ProcessHostID();
  Talix::Discovery_var group;
  CosTrading::Lookup_var lookup;
  std::string lastText = getRegistryInstance();
  CORBA::LongLong announced = 0;
  const bool announcedKnown = lastAnnounced(announced);
  CORBA::LongLong instance = StartingPingInstance(lastText, announcedKnown, announced);

  ACE_DEBUG((LM_DEBUG, ACE_TEXT("\nStarting to Ping...")));

  // The periodic ping keeps its period; between two of them the stored
  // instance text is watched, and a change goes out at once as an extra ping
  // (at most kMaxExtraPingsPerSecond of them in any second).
  auto nextPing = tClock::now();
  bool changeToAnnounce = false;
  bool firstPing = true;
  while (mRunning) {
    try {
      if (mReset) {
        char text[kMessageBufferBytes];
        snprintf(text, sizeof text, "Resetting send interfaces...\n");
        KoLogger::LogMessage(kSevInfo, kLoggingComponent, __FILE__, __LINE__, text, kColourInfo);
        group = Talix::Discovery::_duplicate(mDiscoveryORB.GetDiscoveryGroup());
        lookup = CosTrading::Lookup::_duplicate(mDiscoveryORB.GetLookup());
        mReset = false;
        instance = AdvancePingInstance(instance, 1);
        nextPing = tClock::now() + std::chrono::milliseconds(mPingPeriodMs);
      }
      const auto poll = tClock::now() + std::chrono::milliseconds(kInstancePollMs);
      if (!waitUntil(std::min(poll, nextPing))) break;
      const std::string text = getRegistryInstance();
      if (text != lastText) {
        instance = AdvancePingInstance(instance, 1);
        lastText = text;
        changeToAnnounce = true;
      }
      const auto now = tClock::now();
      bool send = false;
      if (now >= nextPing) {
        send = true;
      } else if (changeToAnnounce && takeExtraPing(now)) {
        send = true;
      }
      // A host that said it leaves pings no more: a ping would bring it back.
      if (send && mDiscoveryORB.HasLeft()) send = false;
      if (send) {
        // The next period is set before sending: a send that fails (no
        // route, cable pulled) waits for it too instead of being retried at once.
        if (now >= nextPing) nextPing = now + std::chrono::milliseconds(mPingPeriodMs);
        changeToAnnounce = false;
        group->Ping(hostID.c_str(), lookup.in(), instance);
        mLastPing = std::time(nullptr);
        DiscoveryEngine::NotePingSent(instance);
        noteAnnounced(instance, firstPing);
        firstPing = false;
      }
    } catch (...) {
      ++mFailedSends;
      KoLogger::LogMessage(kSevCritical, kLoggingComponent, __FILE__, __LINE__,
                           "Exception occurred during send loop.", kColourError);
    }
  }
  mRunning = false;
  return 0;
}
