#include "MainTask.h"

#include <ace/Log_Msg.h>
#include <ace/Process_Mutex.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Miop/MiopCore.h>
#include <Trader/CTrader.h>

#include "CAddressFollower.h"
#include "DiscoveryORB.h"
#include "DiscoverySenderTask.h"
#include "GenerationHealth.h"
#include "ORBTask.h"
#include "ServiceNotify.h"
#include "StatusPublisher.h"
#include "engine/DiscoveryEngine.h"
#include "engine/EngineLog.h"
#include "engine/EngineState.h"
#include "engine/HostIdentity.h"
#include "logging/LoggerUtils.h"
#include "net/KoNetworkInventory.h"
#include "net/KoPortingHost.h"
#include "platform/CBarrier.h"
#include "platform/KoPorting.h"
#include "trading/KoCORBAUtils.h"
#include "trading/ServiceTypes.h"

namespace {

using DiscoveryEngine::kLoggingComponent;
using KoLogger::kSevCritical;
const long kColourError = 0xFF;
const long kColourExit = 0xFF00FF;
const mode_t kMutexPermissions = 0644;
// Poll of the listener once a stop was requested (ms).
const int kStopPollMs = 50;
// How long a failed start waits for a shutdown in progress to complete (ms).
const int kShutdownSettleMs = 2000;
// Generations start at least this far apart (ms): however fast ForceShutdown
// arrives from the network, the service is rebuilt at most once a second, and
// the shutdowns that arrive meanwhile find no generation to end (its
// deliveries are over) and fold into the restart already under way.
const int kGenerationSpacingMs = 1000;

// Lowering retries a barrier that another process still owned when this one
// won the single-instance name (a previous instance on its way out): at most
// this many times, this far apart (ms).
const int kBarrierRetries = 20;
const int kBarrierRetryMs = 100;

// The discovery barrier, created raised by start_main_task, that is once this
// process holds the single-instance name: made earlier, a process that then
// loses the name could own the barrier while the winner holds none, and
// launchers would wait in vain. Null while another process owns it.
std::unique_ptr<KoPorting::CBarrier> sDiscoveryBarrier;

void createBarrier() {
  if (!sDiscoveryBarrier)
    sDiscoveryBarrier.reset(KoPorting::CBarrier::Create(KoCORBAUtils::kDiscoveryBarrierName, true));
}

std::vector<KoPorting::tInterfaceInfo> sInterfaceInfoVec;

// Stop requests from the process's main thread.
std::mutex sStopLock;
std::condition_variable sStopCond;
bool sStopRequested = false;

// Main task completion, for WaitForMainTask.
std::mutex sDoneLock;
std::condition_variable sDoneCond;
bool sMainTaskStarted = false;
bool sMainTaskDone = false;
MainTask* sMainTaskInstance = nullptr;  // set once by start_main_task

// Generations built so far (main task thread only).
unsigned long sGenerationNumber = 0;

// The chosen link's address, followed through the kernel's events; made by
// the main sequence, which alone reads it. sServing: what the running (or
// next) generation serves on; sAddressWait: why the follower has nothing to
// serve on, empty while it has. Main task thread only.
std::unique_ptr<CAddressFollower> sFollower;
tServingPoint sServing;
std::string sAddressWait;
// Handled bursts of address events (main task thread only).
unsigned long sAddressChangesSeen = 0;

// The status publisher, made by the main sequence, which alone sets it.
CStatusPublisher* sPublisher = nullptr;

// Tells the publisher what the main sequence does and serves on; trader: the
// running generation's Lookup, nil when none.
void publishFacts(const char* state, CORBA::ORB_ptr orb = CORBA::ORB::_nil(),
                  CosTrading::Lookup_ptr trader = CosTrading::Lookup::_nil()) {
  if (!sPublisher) return;
  tServiceFacts facts;
  facts.state = state;
  facts.hostID = DiscoveryEngine::ProcessHostID();
  facts.hostName = KoPorting::GetLocalHostName();
  facts.address = sServing.mAddress;
  facts.link = sServing.mLinkName;
  facts.linkHW = sServing.mMACAddress;
  if (!CORBA::is_nil(orb) && !CORBA::is_nil(trader)) {
    CORBA::String_var ior = orb->object_to_string(trader);
    facts.traderIOR = ior.in();
  }
  sPublisher->SetFacts(facts);
  sPublisher->SetTrader(CORBA::is_nil(trader) ? nullptr : Trader::CLocalLookup::Find(trader));
  sPublisher->PublishNow();
}

// Wakes the waits of the main task (the follower's callback).
void wakeMainTask() {
  std::lock_guard<std::mutex> guard(sStopLock);
  sStopCond.notify_all();
}

bool addressChanged() {
  return sFollower && sFollower->Changes() != sAddressChangesSeen;
}

// How long a wait of the main task lasts without an event: the supervision
// period, or half the service manager's watchdog timeout when shorter.
int waitPeriodMs() {
  int periodMs = kSupervisePeriodMs;
  const auto watchdog = ServiceNotify::WatchdogPeriod();
  if (watchdog.count() > 0 && watchdog.count() < periodMs) periodMs = int(watchdog.count());
  return periodMs;
}

// Waits until the follower names an address to serve on (storing it), and
// says why in the status line meanwhile: a host without an address is
// waiting, not failing, so the watchdog is kept content and the service
// manager is told the start is over. False when a stop came first.
bool waitForServingPoint(bool firstStart) {
  for (;;) {
    sAddressChangesSeen = sFollower->Changes();
    tServingPoint point;
    std::string why;
    if (sFollower->Evaluate(firstStart, point, why)) {
      sServing = point;
      sAddressWait.clear();
      return true;
    }
    if (why != sAddressWait) ACE_DEBUG((LM_INFO, ACE_TEXT("Discovery: %C\n"), why.c_str()));
    sAddressWait = why;
    publishFacts("waiting-for-address");
    ServiceNotify::Status(why);
    ServiceNotify::Ready();
    ServiceNotify::Watchdog();
    std::unique_lock<std::mutex> lock(sStopLock);
    sStopCond.wait_for(lock, std::chrono::milliseconds(waitPeriodMs()),
                       [] { return sStopRequested || addressChanged(); });
    if (sStopRequested) return false;
  }
}

// After a burst of address events: true when the running generation no
// longer serves on the chosen link's address (the generation must make way
// for one on the new point).
bool servingPointMoved() {
  sAddressChangesSeen = sFollower->Changes();
  tServingPoint point;
  std::string why;
  if (!sFollower->Evaluate(false, point, why)) {
    // Nothing better to serve on: the generation carries on and waits.
    if (why != sAddressWait) ACE_DEBUG((LM_INFO, ACE_TEXT("Discovery: %C\n"), why.c_str()));
    sAddressWait = why;
    return false;
  }
  sAddressWait.clear();
  if (point == sServing) return false;
  ACE_DEBUG((LM_INFO,
             ACE_TEXT("Discovery: the chosen link now serves on %C (index %d); "
                      "starting a new generation\n"),
             point.mAddress.c_str(), point.mIndex));
  return true;
}

void lowerBarrier() {
  createBarrier();
  for (int i = 0; !sDiscoveryBarrier && i < kBarrierRetries; ++i) {
    KoPorting::Sleep(kBarrierRetryMs);
    createBarrier();
  }
  if (sDiscoveryBarrier) sDiscoveryBarrier->Lower();
}

bool stopRequested() {
  std::lock_guard<std::mutex> guard(sStopLock);
  return sStopRequested;
}

// The objects of one generation, torn down in the fixed order: sender,
// listener, ORB. Also the unwinding path when a step of the start throws.
struct tGeneration {
  std::unique_ptr<CDiscoveryORB> discoveryORB;
  std::unique_ptr<ORBTask> listener;
  bool listenerStarted = false;
  bool loggingStarted = false;
  std::unique_ptr<CDiscoverySenderTask> sender;

  ~tGeneration() {
    if (sender) sender->Stop();
    sender.reset();
    if (listenerStarted && listener->IsRunning()) {
      // Unwinding from a failed start: end the event loop before joining.
      discoveryORB->Stop(tStopMode::kRestart);
    }
    if (listenerStarted) listener->wait();
    listener.reset();
    // The log facility holds a logger reference made by this generation's
    // ORB; drop it before that ORB goes, so that the next generation's
    // InitLogging resolves a working one.
    if (loggingStarted) KoLogger::StopLogging();
    discoveryORB.reset();
  }
};

// Waits until the listener's event loop has ended, looking at the generation
// every kSupervisePeriodMs (more often when the service manager keeps a
// watchdog), or every kStopPollMs once a stop was requested. Each look
// reports the generation's health to the service manager.
void supervise(tGeneration& generation) {
  const ORBTask& listener = *generation.listener;
  const int periodMs = waitPeriodMs();
  bool shutDown = false;
  for (;;) {
    // While the follower waits (for a routable address, say), it is asked at
    // each look as well: its wait may end without an event.
    if (!stopRequested() && (addressChanged() || !sAddressWait.empty()) && servingPointMoved()) {
      generation.discoveryORB->Stop(tStopMode::kRestart);
      return;
    }
    if (!stopRequested()) {
      ReportGenerationHealth(*generation.discoveryORB, listener, generation.sender.get(),
                             sGenerationNumber);
      if (!sAddressWait.empty()) ServiceNotify::Status(sAddressWait);
    } else if (!shutDown) {
      // The stop request is carried out here rather than on the signal
      // thread: the stop waits for the engine's running calls, and the
      // process's stop deadline must keep running meanwhile. The service
      // stops, not a generation: the host leaves the network. The sender ends
      // first: a ping it sends after the leaving notice would bring the host
      // back.
      if (sPublisher) sPublisher->SetState("stopping");
      if (generation.sender) generation.sender->Stop();
      generation.discoveryORB->Stop(tStopMode::kLeaveNetwork);
      shutDown = true;
    }
    // Held for the wait only: a stop above must not hold it (DiscoveryORB.h).
    std::unique_lock<std::mutex> lock(sStopLock);
    if (!listener.IsRunning()) return;
    sStopCond.wait_for(lock, std::chrono::milliseconds(sStopRequested ? kStopPollMs : periodMs),
                       [&listener, shutDown] {
                         return !listener.IsRunning() || addressChanged() ||
                                (sStopRequested && !shutDown);
                       });
    if (!listener.IsRunning()) return;
  }
}

// Steps of a generation's start after construction. False when the listener
// could not be started (the sequence must end).
bool startGeneration(tGeneration& generation) {
  CDiscoveryORB& discoveryORB = *generation.discoveryORB;
  discoveryORB.InitServant();
  KoCORBAUtils::RegisterServiceTypes(discoveryORB.GetLookup(), discoveryORB.GetRegister());

  generation.listener = std::make_unique<ORBTask>(discoveryORB.GetORB(), [] {
    // Wake the supervision at once when the event loop ends.
    std::lock_guard<std::mutex> guard(sStopLock);
    sStopCond.notify_all();
  });
  if (generation.listener->activate(THR_NEW_LWP | THR_JOINABLE, 1) != 0) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Can't start discovery ORB threads...exiting\n")));
    return false;
  }
  generation.listenerStarted = true;
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("%d discovery ORB threads started, nice..."), 1));

  ORBTask& listener = *generation.listener;
  // A stop request ends the wait; supervision then shuts the generation down.
  discoveryORB.WaitUntilReady([&listener] { return listener.IsRunning() && !stopRequested(); });
  if (!listener.IsRunning() || stopRequested()) return true;
  generation.loggingStarted = true;
  KoLogger::InitLogging(discoveryORB.GetORB(), "Discovery_Main");

  generation.sender = std::make_unique<CDiscoverySenderTask>(discoveryORB, "Discovery Sender");
  generation.sender->activate(THR_NEW_LWP | THR_JOINABLE, 1);

  lowerBarrier();
  ServiceNotify::Ready();
  publishFacts("serving", discoveryORB.GetORB(), discoveryORB.GetLookup());
  return true;
}

// One generation, from construction to teardown. False when the listener
// could not be started (the sequence must end).
bool runGeneration() {
  tGeneration generation;
  ++sGenerationNumber;
  DiscoveryEngine::NoteGenerationStarted();
  publishFacts("starting");
  ServiceNotify::Status("generation " + std::to_string(sGenerationNumber) + ": starting");
  generation.discoveryORB = std::make_unique<CDiscoveryORB>();
  try {
    const bool started = startGeneration(generation);
    generation.discoveryORB->MarkStarted();
    if (!started) return false;
  } catch (const CORBA::Exception& e) {
    generation.discoveryORB->MarkStarted();
    // A shutdown that lands while the generation starts (a ForceShutdown is
    // held until the start is over, a stop request waits for supervision, but
    // the ORB may be shut down otherwise) makes its next step fail. That ends
    // this generation only; the next is built.
    if (!generation.discoveryORB->HasShutDown(kShutdownSettleMs)) throw;
    ACE_DEBUG(
        (LM_DEBUG, ACE_TEXT("The discovery ORB was shut down while starting (%C)\n"), e._name()));
    return true;
  }
  supervise(generation);
  return true;  // the generation's destructor tears it down
}

// Waits until the time given or a stop request; false on a stop request.
bool waitForGenerationStart(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(sStopLock);
  return !sStopCond.wait_until(lock, until, [] { return sStopRequested; });
}

// Reports what ended the main sequence and stops the network log. Call only
// inside a catch block.
void endMainSequenceOnFailure() {
  try {
    throw;
  } catch (const Miop::BadGroupUrl& e) {
    ACE_ERROR(
        (LM_ERROR, ACE_TEXT("Discovery main sequence ended by %C: %C\n"), e._name(), e.message()));
  } catch (const CORBA::Exception& e) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Discovery main sequence ended by %C\n"), e._name()));
  } catch (const std::exception& e) {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Discovery main sequence ended by %C\n"), e.what()));
  } catch (...) {
  }
  KoLogger::LogMessage(kSevCritical, kLoggingComponent, __FILE__, __LINE__,
                       "Exception during main!!!", kColourError);
  KoLogger::StopLogging();
}

}  // namespace

void RunDiscoveryMainSequence() {
  if (KoPorting::GetNetworkInformation(sInterfaceInfoVec, false) != 0) {
    fprintf(stderr, "%s\n", kNoNetworkNotice);
    ACE_ERROR((LM_ERROR, ACE_TEXT("%C\n"), kNoNetworkNotice));
    KoLogger::LogMessage(kSevCritical, kLoggingComponent, __FILE__, __LINE__, kNoNetworkNotice,
                         kColourError);
    return;
  }
  KoPorting::RestoreMulticastInterface(sInterfaceInfoVec);
  ACE_DEBUG((LM_DEBUG, ACE_TEXT("Starting to discover, main tid:%d\n"),
             static_cast<int>(KoPorting::GetCurrentThreadId())));

  sFollower = std::make_unique<CAddressFollower>(wakeMainTask);
  struct tFollowerOwner {
    ~tFollowerOwner() { sFollower.reset(); }
  } followerOwner;
  // Publishes from here to the end of the sequence; its last status file
  // says "stopping".
  CStatusPublisher publisher;
  struct tPublisherOwner {
    explicit tPublisherOwner(CStatusPublisher& p) {
      sPublisher = &p;
      publishFacts("starting");
      p.Start();
    }
    ~tPublisherOwner() {
      sPublisher->SetState("stopping");
      sPublisher->SetTrader(nullptr);
      sPublisher->Stop();
      sPublisher = nullptr;
    }
  } publisherOwner(publisher);
  bool firstStart = true;
  // The first generation starts at once; each later one no sooner than
  // kGenerationSpacingMs after the start of the one before, and only once the
  // chosen link has an address.
  auto nextStart = std::chrono::steady_clock::now();
  while (waitForGenerationStart(nextStart)) {
    if (!waitForServingPoint(firstStart)) return;
    firstStart = false;
    nextStart = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGenerationSpacingMs);
    if (!runGeneration()) return;
  }
}

void RequestDiscoveryStop() {
  std::lock_guard<std::mutex> guard(sStopLock);
  sStopRequested = true;
  // The main task stops the running generation (supervise) or builds no
  // further one.
  sStopCond.notify_all();
}

bool WaitForMainTask(int timeoutMs) {
  {
    std::unique_lock<std::mutex> lock(sDoneLock);
    if (!sMainTaskStarted) return true;
    if (!sDoneCond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [] { return sMainTaskDone; }))
      return false;
  }
  if (sMainTaskInstance) sMainTaskInstance->wait();  // svc has returned: a short join
  return true;
}

MainTask::MainTask(int /*argc*/, char** /*argv*/) {}

int MainTask::svc() {
  auto mutex = std::make_unique<ACE_Process_Mutex>(kMutexName, nullptr, kMutexPermissions);

  try {
    RunDiscoveryMainSequence();
  } catch (...) {
    endMainSequenceOnFailure();
  }

  lowerBarrier();
  KoLogger::LogMessage(kSevCritical, kLoggingComponent, __FILE__, __LINE__,
                       "DISCOVERY TASK IS EXITING!!!", kColourExit);
  mutex.reset();

  {
    std::lock_guard<std::mutex> guard(sDoneLock);
    sMainTaskDone = true;
  }
  sDoneCond.notify_all();
  return 0;
}

void start_main_task(int argc, char** argv) {
  createBarrier();
  static MainTask sMainTask(argc, argv);
  sMainTaskInstance = &sMainTask;
  {
    std::lock_guard<std::mutex> guard(sDoneLock);
    sMainTaskStarted = true;
    sMainTaskDone = false;
  }
  sMainTask.activate(THR_NEW_LWP | THR_JOINABLE, 1);
}
