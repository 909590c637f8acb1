// One generation of the discovery service's CORBA world.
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
//                                                            | ForceShutdown or
//                                                            v any ORB shutdown
//   destroyed <--------------- ~CDiscoveryORB <--------- shut down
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

  // Shuts the ORB down (waiting for running requests), stops the group
  // adapter, destroys the ORB, then releases the members. Failures of the
  // shutdown are printed to stdout and go no further. The discovery servant is
  // left alive (queued pings may still name it).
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

  // Shuts the ORB down without waiting for it, from any thread, an upcall of
  // the discovery servant included. First the engine's intake is closed, the
  // group adapter's deliveries end (a held request is discarded) and the
  // engine's workers end their running commands (at most the call timeout and
  // a little more), so that nothing is unpacked while the ORB shuts down.
  // Repeatable; failures go no further.
  void Shutdown();

  // Multicasts this host's leaving notice to the discovery group, so that the
  // other hosts drop its copies now rather than after the expiry; the notice
  // is tagged with announcedInstance, the instance of the host's latest ping
  // (engine/LeavingNotice.h). From then on HasLeft() is true and the sender
  // pings no more. For a stop of the service
  // only: a generation's restart (ForceShutdown, an address change) keeps the
  // host on the network. Call before the ORB is shut down. Any thread;
  // failures are logged and go no further.
  void SendLeavingNotice(CORBA::LongLong announcedInstance);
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
  // Ends the group adapter's deliveries for good (see Shutdown); without
  // waitForRunning, the delivery under way is not waited for.
  void stopDeliveries(bool waitForRunning);
  // Waits, within a bound, until the engine's workers have ended (the intake
  // must be closed), so that none reads a reply while the ORB goes down.
  void endEngineCalls();
  // Shutdown; from the discovery servant's ForceShutdown upcall without
  // waiting for a delivery, which may wait for that very upcall in the
  // single-threaded POA when the ForceShutdown came another way than through
  // the group.
  void shutdown(bool waitForDelivery);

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
