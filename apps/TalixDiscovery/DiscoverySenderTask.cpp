#include "DiscoverySenderTask.h"

#include <ace/Log_Msg.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "engine/DiscoveryEngine.h"
#include "engine/EngineLog.h"
#include "engine/HostIdentity.h"
#include "engine/OwnOfferChanges.h"
#include "logging/CKoThreadInfo.h"
#include "logging/LoggerUtils.h"
#include "net/KoNetUtils.h"
#include "platform/CKoRegistry.h"
#include "platform/CKoRegistryWatch.h"
#include "platform/KoPrefKeys.h"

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
  return registry.FindStringEntry(KoPrefKeys::kDiscoveryInstance);
}

// The instances this process announced, shared by the senders of its
// generations, and the number kept under "Discovery/AnnouncedInstance" for the
// next process. Peers that hold this host at some instance copy its offers
// again only when a ping carries another one: a new generation (a new, empty
// trader) or a new process that repeated an instance already announced would
// leave them with the old copies. The stored number is at or above every
// instance announced: it is written kInstanceReserve ahead before a number
// past it goes out, so that changes are announced without a durable write in
// their way, and a process that ends in any way leaves a number to start above.
std::mutex sAnnouncedLock;
bool sAnnouncedKnown = false;    // guarded by sAnnouncedLock
CORBA::LongLong sAnnounced = 0;  // guarded by sAnnouncedLock
bool sStoredKnown = false;       // guarded by sAnnouncedLock
CORBA::LongLong sStored = 0;     // the value last written or read; guarded by sAnnouncedLock

// The highest instance announced so far (by this process or, stored, by an
// earlier one); false when none is known.
bool lastAnnounced(CORBA::LongLong& instance) {
  std::lock_guard<std::mutex> guard(sAnnouncedLock);
  if (!sAnnouncedKnown) {
    CKoRegistry registry;
    const std::string text = registry.FindStringEntry(KoPrefKeys::kDiscoveryAnnouncedInstance);
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (!text.empty() && end && *end == '\0' && errno == 0) {
      sAnnounced = sStored = value;
      sAnnouncedKnown = sStoredKnown = true;
    }
  }
  instance = sAnnounced;
  return sAnnouncedKnown;
}

// Makes sure the store holds a number for the next process at or above
// instance, which is about to be announced. A store that cannot be written
// is not tried again for this run of numbers: the ping must not wait for it,
// and a next process could not read it either.
void reserveInstance(CORBA::LongLong instance) {
  std::lock_guard<std::mutex> guard(sAnnouncedLock);
  if (sStoredKnown && InstanceCoveredBy(sStored, instance)) return;
  sStored = AdvancePingInstance(instance, kInstanceReserve);
  sStoredKnown = true;
  CKoRegistry registry;
  registry.AddStringEntry(KoPrefKeys::kDiscoveryAnnouncedInstance, std::to_string(sStored));
}

// Notes instance as announced.
void noteAnnounced(CORBA::LongLong instance) {
  std::lock_guard<std::mutex> guard(sAnnouncedLock);
  if (sAnnouncedKnown && instance <= sAnnounced) return;
  sAnnounced = instance;
  sAnnouncedKnown = true;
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

bool InstanceCoveredBy(CORBA::LongLong stored, CORBA::LongLong instance) {
  const unsigned long long ahead =
      static_cast<unsigned long long>(stored) - static_cast<unsigned long long>(instance);
  return ahead <= static_cast<unsigned long long>(kInstanceReserve);
}

// Tells the sender of the changes of the host's offers for as long as it
// runs: the generation's trader (writes by clients) and the engine (dead
// local offers withdrawn). Both wait, when they stop telling, for a call
// under way, so the sender may go once this object is gone.
class CDiscoverySenderTask::CChangeListeners {
 public:
  explicit CChangeListeners(CDiscoverySenderTask& sender) : mSender(sender) {
    mSender.mDiscoveryORB.SetTraderWriteObserver([&sender](Trader::tWriter writer) {
      if (writer == Trader::tWriter::kClient) sender.noteOfferWrite();
    });
    DiscoveryEngine::SetOwnOffersListener(&sender, [&sender] { sender.noteOfferWrite(); });
  }
  ~CChangeListeners() {
    DiscoveryEngine::ClearOwnOffersListener(&mSender);
    mSender.mDiscoveryORB.SetTraderWriteObserver(nullptr);
  }
  CChangeListeners(const CChangeListeners&) = delete;
  CChangeListeners& operator=(const CChangeListeners&) = delete;

 private:
  CDiscoverySenderTask& mSender;
};

CDiscoverySenderTask::CDiscoverySenderTask(CDiscoveryORB& discoveryORB, const char* name,
                                           int pingPeriodMs)
    : CDiscoveryTask(discoveryORB, name ? name : ""),
      mPingPeriodMs(pingPeriodMs),
      mWakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

CDiscoverySenderTask::~CDiscoverySenderTask() {
  Stop();
  if (mWakeFd >= 0) ::close(mWakeFd);
}

void CDiscoverySenderTask::Stop() {
  {
    std::lock_guard<std::mutex> guard(mWakeLock);
    mStopRequested = true;
  }
  mRunning = false;
  if (mWakeFd >= 0) ::eventfd_write(mWakeFd, 1);
  wait();  // joins the thread; returns at once when none was started
}

void CDiscoverySenderTask::noteOfferWrite() {
  const auto now = tClock::now();
  {
    std::lock_guard<std::mutex> guard(mWakeLock);
    mLastWrite = now;
    if (mWritesNoted) return;  // the thread is woken already
    mWritesNoted = true;
    mFirstWrite = now;
  }
  if (mWakeFd >= 0) ::eventfd_write(mWakeFd, 1);
}

bool CDiscoverySenderTask::takeOfferWrites(tClock::time_point& first, tClock::time_point& last) {
  std::lock_guard<std::mutex> guard(mWakeLock);
  if (!mWritesNoted) return false;
  mWritesNoted = false;
  first = mFirstWrite;
  last = mLastWrite;
  return true;
}

bool CDiscoverySenderTask::waitUntil(tClock::time_point until, int watchFd) {
  // Without an eventfd (none left to the process) the thread looks at the
  // flags every kInstanceRereadMs instead.
  const auto longest = std::chrono::milliseconds(mWakeFd >= 0 ? 3600 * 1000 : kInstanceRereadMs);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - tClock::now());
  const int timeoutMs = int(std::max<std::chrono::milliseconds::rep>(
      0, std::min<std::chrono::milliseconds::rep>(left.count(), longest.count())));
  pollfd fds[2] = {{mWakeFd, POLLIN, 0}, {watchFd, POLLIN, 0}};
  if (::poll(fds, watchFd >= 0 ? 2 : 1, timeoutMs) > 0 && (fds[0].revents & POLLIN)) {
    eventfd_t ignored = 0;
    ::eventfd_read(mWakeFd, &ignored);
  }
  std::lock_guard<std::mutex> guard(mWakeLock);
  return !mStopRequested;
}

CDiscoverySenderTask::tClock::time_point CDiscoverySenderTask::nextExtraPing(
    tClock::time_point now) {
  while (!mExtraPings.empty() && now - mExtraPings.front() >= std::chrono::seconds(1))
    mExtraPings.pop_front();
  if (mExtraPings.size() < std::size_t(kMaxExtraPingsPerSecond)) return now;
  return mExtraPings.front() + std::chrono::seconds(1);
}

int CDiscoverySenderTask::svc() {
  {
    std::lock_guard<std::mutex> guard(mWakeLock);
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

  CChangeListeners listeners(*this);
  CKoRegistryWatch store;
  using std::chrono::milliseconds;
  auto nextPing = tClock::now();
  auto nextFallbackRead = tClock::now() + milliseconds(kInstanceFallbackReadMs);
  bool rereadDue = false;
  auto reread = tClock::now();
  // The change waiting to be announced: since when, and its latest part.
  bool pending = false;
  tClock::time_point pendingSince, pendingLatest;
  bool traderWritten = false;
  tClock::time_point lastTraderWrite;
  const auto noteChange = [&](tClock::time_point first, tClock::time_point last) {
    if (!pending) {
      pendingSince = first;
      pendingLatest = last;
    }
    pending = true;
    pendingLatest = std::max(pendingLatest, last);
  };
  const auto announceTime = [&](tClock::time_point now) {
    const auto settled = std::min(pendingLatest + milliseconds(kAnnounceQuietMs),
                                  pendingSince + milliseconds(kAnnounceHoldMaxMs));
    return std::max(settled, nextExtraPing(now));
  };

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
        nextPing = tClock::now() + milliseconds(mPingPeriodMs);
      }
      auto deadline = nextPing;
      if (pending) deadline = std::min(deadline, announceTime(tClock::now()));
      if (!store.IsWatching()) deadline = std::min(deadline, nextFallbackRead);
      if (rereadDue) deadline = std::min(deadline, reread);
      if (!waitUntil(deadline, store.Descriptor())) break;
      auto now = tClock::now();

      tClock::time_point first, last;
      if (takeOfferWrites(first, last)) {
        noteChange(first, last);
        traderWritten = true;
        lastTraderWrite = last;
      }

      // The text is read before every periodic ping, whatever the watch says.
      bool read = now >= nextPing;
      if (store.TakeChanges()) {
        read = true;
        rereadDue = true;
        reread = now + milliseconds(kInstanceRereadMs);
      } else if (rereadDue && now >= reread) {
        read = true;
        rereadDue = false;
      }
      if (!store.IsWatching() && now >= nextFallbackRead) {
        read = true;
        nextFallbackRead = now + milliseconds(kInstanceFallbackReadMs);
        store.Rearm();
      }
      if (read) {
        const std::string text = getRegistryInstance();
        now = tClock::now();
        if (text != lastText) {
          lastText = text;
          if (!traderWritten || now - lastTraderWrite > milliseconds(kLibraryNoticeMs))
            noteChange(now, now);
        }
      }

      const bool periodic = now >= nextPing;
      bool send = periodic || (pending && announceTime(now) <= now);
      // A host that said it leaves pings no more: a ping would bring it back.
      if (send && mDiscoveryORB.HasLeft()) {
        send = false;
        pending = false;
        nextPing = now + milliseconds(mPingPeriodMs);
      }
      if (send) {
        // The next period is set before sending: a send that fails (no
        // route, cable pulled) waits for it too instead of being retried at once.
        if (periodic) nextPing = now + milliseconds(mPingPeriodMs);
        if (pending) instance = AdvancePingInstance(instance, 1);
        pending = false;
        reserveInstance(instance);
        // Counted when it goes out, after any durable write that held it up.
        if (!periodic) mExtraPings.push_back(tClock::now());
        group->Ping(hostID.c_str(), lookup.in(), instance);
        mLastPing = std::time(nullptr);
        DiscoveryEngine::NotePingSent(instance);
        noteAnnounced(instance);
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
