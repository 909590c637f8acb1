// One generation of the discovery service's CORBA world, and the one place
// that stops it.
//
// A CDiscoveryORB owns, for one generation: the ORB, the embedded trader with
// its service type repository, the single-threaded "DiscoveryPOA" that carries
// the discovery servant and the readiness probe, the MIOP group adapter that
// delivers the discovery group's requests to that POA, and the group
// reference the ping sender sends through.
//
// Life of one generation (driven by the main sequence, one thread):
//
//   constructed --InitServant--> serving --WaitUntilReady--> ready
//        (POA manager holding)   (dispatching)               |
//                                                            | Stop(mode), or
//                                                            v any ORB shutdown
//   destroyed <--------------- ~CDiscoveryORB <--------- shut down
//
// Stopping. Every stop runs one sequence; tStopMode says how it starts and
// whether it may wait for the group delivery under way:
//
//   1. the engine's intake closes (DiscoveryEngine::CloseIntake)
//   2. kLeaveNetwork only: HasLeft() turns true, the leaving notice goes out
//   3. group deliveries end: a request held by the POA manager is discarded;
//      the delivery under way is waited for, except in kFromUpcall
//   4. the engine's running commands end (bounded: call timeout + 250 ms)
//   5. the ORB shuts down without waiting: the listener's event loop ends
//   ~CDiscoveryORB: steps 1, 3 and 4 again, all waiting (a shutdown begun
//   elsewhere skipped them), the ORB's shutdown waiting for its requests, the
//   group adapter's receiver joined, the ORB destroyed.
//
// Who stops, from which thread, holding which locks:
//
//   caller                            thread        call                  locks held
//   SIGINT, SIGTERM, SIGHUP           main thread   RequestDiscoveryStop  none
//                                                   (MainTask.h): wakes
//                                                   the main task only
//   stop request                      main task     sender's Stop, then   none
//                                                   Stop(kLeaveNetwork)
//   new address, failed start         main task     Stop(kRestart)        none
//   ForceShutdown through the group   group         Stop(kFromUpcall)     the POA's
//     or IIOP, once started           receiver or   (the servant's          (one request
//                                     ORB thread    shutdown action)        at a time)
//   ForceShutdown held while the      main task     Stop(kRestart)        none
//     generation started             (MarkStarted) (the servant's action)
//   end of the generation             main task     ~CDiscoveryORB        none
//   end of the process, once the      a thread of   DiscoveryEngine::     none
//     main task has ended             main.cpp      StopThreads
//
// Only the upcall may leave out the wait for the running delivery: that
// delivery may itself wait for the upcall in the single-threaded POA. Every
// other caller waits for it, and must therefore hold no lock that an upcall
// of the discovery servant or the ORB's listener takes (the main sequence's
// stop lock in MainTask.cpp included). Stop is repeatable from any of these
// threads at once; the steps are idempotent.
//
// Construction publishes the trader's Lookup reference under the preference
// "TradingService/IOR", overwriting the previous generation's.
#pragma once

#include <ace/Task.h>

#include <Trader/Trader.h>
#include <CosTrading.hh>
#include <KoSync.hh>
#include <Talix.hh>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Miop {
class CGroupAdapter;
}
class CRB_KoORBSync;
class CRB_Discovery;

// Every two-way call of the discovery ORB gives up after this long (ms).
constexpr int kDiscoveryCallTimeoutMs = 2500;
// Pause of WaitUntilReady while it has no probe reference (ms).
constexpr int kSyncRetryPauseMs = 200;
// Name of the single-threaded group POA.
constexpr const char* kDiscoveryPOAName = "DiscoveryPOA";

// How a generation stops (the table at the top of this file).
enum class tStopMode {
  // The service stops: the host leaves the network. First the leaving notice
  // is multicast, twice, tagged with the instance of the host's latest ping
  // (engine/LeavingNotice.h), so that the other hosts drop this host's copies
  // now rather than after the expiry. The ping sender must have stopped: a
  // ping sent after the notice would bring the host back.
  kLeaveNetwork,
  // The generation makes way for the next (a new address, a ForceShutdown
  // done once the start was over) or ends a failed start; the host stays on
  // the network.
  kRestart,
  // As kRestart, from an upcall of the discovery servant (ForceShutdown):
  // waits for no group delivery, which may be waiting for this very upcall.
  kFromUpcall,
};

class CDiscoveryORB {
 public:
  // Performs the whole bring-up: ORB (endpoint on the stored multicast
  // interface address, when one is stored), 2500 ms call timeout, trader and
  // repository, "TradingService/IOR", "DiscoveryPOA" and the discovery servant
  // bound to the discovery group (Init). The POA manager stays holding.
  // Throws CORBA::BAD_OPERATION when a POA cannot be made or the group
  // reference is nil; exceptions of the ORB, the trader factory and the group
  // adapter pass through. Runs on the main task thread.
  CDiscoveryORB();

  // The end of the stop sequence: deliveries and engine calls ended, the ORB
  // shut down (waiting for running requests), the group adapter stopped, the
  // ORB destroyed, then the members released. Failures of the shutdown are
  // printed to stdout and go no further. The discovery servant is left alive
  // (queued pings may still name it). Main task; no lock held.
  ~CDiscoveryORB();

  CDiscoveryORB(const CDiscoveryORB&) = delete;
  CDiscoveryORB& operator=(const CDiscoveryORB&) = delete;

  // Activates the POA manager, then hands the discovery servant the trader's
  // Lookup and Register. Called once, right after construction.
  void InitServant();

  // Tells the discovery servant that the generation has started (or given up
  // starting): a ForceShutdown held back during the start is done now.
  void MarkStarted();

  // Returns once a two-way Sync on this generation's own probe completed.
  // Retries without limit while stillServing() answers true (no predicate:
  // without limit); a generation whose ORB was shut down before it became
  // ready must not wait forever. Call after the listener thread was started.
  void WaitUntilReady(const std::function<bool()>& stillServing = nullptr);

  // Runs the stop sequence above; returns once the ORB's shutdown has begun
  // (the event loop ends on the listener's thread). Failures go no further.
  void Stop(tStopMode mode);
  // True from the start of a Stop(kLeaveNetwork): the sender pings no more.
  bool HasLeft() const { return mLeft; }

  // True once the ORB has been shut down (by ForceShutdown, a stop request or
  // any other caller); its generation can no longer serve. A shutdown without
  // waiting completes on a thread of its own: waitMs gives one in progress
  // that long to complete.
  bool HasShutDown(int waitMs = 0) const;

  // Asks the trader through its Admin interface for an attribute, which costs
  // the same however many offers it holds: true when it answered, with the
  // number of offers it holds (read in-process).
  bool ProbeTrader(unsigned long& offers) const;

  // Tells observer of every change of the trader's offers and who made it
  // (Trader::CTrader::set_write_observer); null: nobody. Returns once no call
  // of the previous observer runs.
  void SetTraderWriteObserver(Trader::tWriteObserver observer);

  // Requests the discovery group has handed to this generation's servant so
  // far (each counted once its upcall has returned). Any thread.
  unsigned long long DeliveredGroupRequests() const;

  // Borrowed references, valid for the life of this object; duplicate to keep.
  CORBA::ORB_ptr GetORB() const { return mORB.in(); }
  CosTrading::Lookup_ptr GetLookup() const { return mLookup.in(); }
  CosTrading::Register_ptr GetRegister() const { return mRegister.in(); }
  Talix::Discovery_ptr GetDiscoveryGroup() const { return mDiscoveryGroup.in(); }

  // The ORB argument vector for a stored interface address (empty: none).
  static std::vector<std::string> BuildORBArguments(const std::string& localAddress);
  // The discovery group URL from the current multicast settings.
  static std::string BuildDiscoveryGroupURL();

 private:
  // Steps of construction after ORB_init.
  void bringUp();
  // Makes the discovery servant and binds it to the discovery group.
  void Init();
  // Shuts down and destroys the ORB, then releases the members. Idempotent.
  void teardown();
  // Steps 3 and 4 of the stop sequence; kFromUpcall leaves out the wait for
  // the running delivery.
  void endDeliveriesAndEngineCalls(tStopMode mode);
  // Step 2: the leaving notice.
  void sendLeavingNotice();

  CORBA::ORB_var mORB;
  std::unique_ptr<Trader::CTrader> mTrader;
  Trader::CServiceTypeRepository mTypeRepos;
  CosTrading::Lookup_var mLookup;
  CosTrading::Register_var mRegister;
  Talix::Discovery_var mDiscoveryGroup;
  PortableServer::POA_var mDiscoveryPOA;
  PortableServer::POAManager_var mPOAManager;
  std::unique_ptr<Miop::CGroupAdapter> mGroupAdapter;
  std::unique_ptr<CRB_KoORBSync> mSyncServant;
  CRB_Discovery* mDiscoveryServant = nullptr;  // never deleted, see the destructor
  KoSync::KoORBSync_var mSyncRef;
  std::string mLocalAddress;  // the IPv4 address the ORB and the group use; may be empty
  std::atomic<bool> mLeft{false};
};

// Base of the tasks that work on one CDiscoveryORB (the ping sender). Holds a
// reference to the generation, which must outlive the task, and a name.
class CDiscoveryTask : public ACE_Task_Base {
 public:
  CDiscoveryTask(CDiscoveryORB& discoveryORB, const std::string& name);
  ~CDiscoveryTask() override;

  const std::string& GetName() const { return mName; }

 protected:
  CDiscoveryORB& mDiscoveryORB;
  std::string mName;
};
