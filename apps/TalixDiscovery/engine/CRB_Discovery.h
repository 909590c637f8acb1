// The discovery servant: receives the pings and control operations sent to the
// discovery group and runs the discovery engine (engine/): the linked-host
// table, ping processing, replication of other hosts' offers into the local
// trader, and reaping of dead hosts and dead local offers.
//
// One servant is made per generation of the discovery ORB and none is destroyed
// while the process runs: queued ping commands may still name it, and its
// destructor stops the process-wide worker pool that later generations use.
//
// Threads: the IDL operations run on the ORB's dispatching thread (the
// discovery POA is single-threaded); DoPingProcessing and everything below it
// run on the engine's worker threads. The dispatching thread also refreshes
// the entry of an already replicated host at intake (see Ping), under a
// try-lock of DiscoveryEngine::sLock only. Lock order: DiscoveryEngine::sLock before
// the log facility's lock; sLock is never held across a call to another host.
#pragma once

#include <Miop/MiopTalix.h>
#include <CosTrading.hh>
#include <Talix.hh>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/DiscoveryEngine.h"
#include "engine/LinkInfo.h"
#include "engine/PingOrigin.h"

class CPingCommand;
namespace Trader {
class CLocalLookup;
}

// Ping arguments larger than these are dropped at intake: a real host
// identifier is a hardware address or a host name, a real trader reference a
// few hundred octets. They bound what each queued command holds.
constexpr std::size_t kMaxPingHostIdBytes = 255;
constexpr std::size_t kMaxPingReferenceBytes = 2048;

// Why a ping with these arguments is dropped at intake, or null when it is
// taken; reason, when given, receives the drop's kind. orb encodes the
// reference to measure it.
const char* CheckPingArguments(CORBA::ORB_ptr orb, const char* hostId,
                               CosTrading::Lookup_ptr lookup,
                               DiscoveryEngine::tPingDrop* reason = nullptr);

class CRB_Discovery : public virtual POA_Talix::Discovery,
                      public virtual PortableServer::RefCountServantBase {
 public:
  // orb: duplicated and kept. Reads the local host's identity and starts the
  // engine's dispatcher and workers unless they already run.
  explicit CRB_Discovery(CORBA::ORB_ptr orb);
  // Stops the dispatcher and the workers (queued pings are dropped), then
  // releases the references.
  ~CRB_Discovery() override;

  // Hands the servant its generation's trader: keeps lookup for the local
  // reaping and replaces the engine's trader access with one built from lookup
  // and reg, and marks every linked host as not replicated (the new trader
  // holds no copies). Swallows every failure (the previous access then stays).
  void Init(CosTrading::Lookup_ptr lookup, CosTrading::Register_ptr reg);

  // --- IDL operations (one-way; they throw nothing of their own)
  // Queues the ping for the workers and returns. Pings whose identifier or
  // reference is oversized are dropped here (CheckPingArguments), with a log
  // line at most every 10 s that counts them.
  // One kind of ping is handled here instead, on the listener thread, and
  // never queued: that of a remote host already replicated completely at the
  // ping's instance, whose entry no worker holds, while the engine takes pings
  // and the linked-host table's lock can be had without waiting (a try-lock).
  // It only sets what a worker would set for it (the ping time, mUsesHostID
  // and the ping's origin; RefreshReplicatedAtIntake), makes no remote call and waits for
  // nothing, and counts as a completed command. Every other ping is queued.
  void Ping(const char* hostId, CosTrading::Lookup_ptr lookup, CORBA::LongLong instance) override;
  // The intake of Ping: the command for the workers, or null when the
  // arguments are dropped (logged as above). Examines nothing else.
  std::unique_ptr<CPingCommand> Intake(const char* hostId, CosTrading::Lookup_ptr lookup,
                                       CORBA::LongLong instance);
  // Withdraws every linked host's copies and empties the table; an entry that
  // a worker holds stays, marked not replicated, until the worker releases it.
  void RebuildDatabase() override;
  // Ends the ORB's event loop (shutdown without waiting), or, between
  // HoldShutdownWhileStarting and MarkStarted, once the start is over: an ORB
  // shut down halfway through its start leaves objects that its destruction
  // cannot account for.
  void ForceShutdown() override;

  // Who carries a ForceShutdown out: the operation's own upcall, or
  // MarkStarted on the main task once the start that held it back is over.
  enum class tShutdownCaller { kOwnUpcall, kEndOfStart };
  // What ForceShutdown does in place of the ORB's shutdown without waiting
  // (the service's stop sequence, CDiscoveryORB::Stop); empty: the ORB's
  // shutdown. Called without mStartLock held.
  void SetShutdownAction(std::function<void(tShutdownCaller)> action);

  // The generation is starting: ForceShutdown waits for MarkStarted.
  void HoldShutdownWhileStarting();
  // The generation has started (or given up starting): a held ForceShutdown
  // is done now, later ones at once. Any thread.
  void MarkStarted();
  // command 1: engine logging on; 2: off; Miop::kLeavingNoticeCommand: the
  // leaving notice of the host named by text, tagged with value
  // (LeavingNotice.h), queued for the workers with the sender address of its
  // datagram (dropped, with a log line at most every 10 s, when
  // it did not come through the group or text is oversized); anything else:
  // nothing.
  void GenericSimpleMethod(CORBA::Long command, CORBA::Long value, const char* text) override;
  // Does nothing.
  void GenericComplexMethod(const Talix::tGenericSendData& data) override;

  // Processes one ping on a worker thread: keeps the host's entry, replicates
  // its offers when needed, and runs the reaping when the ping is the local
  // host's own. lookup is not owned. origin: where the ping's datagram came
  // from; its source is kept as the only address the host's leaving notice is
  // taken from (empty: none is). Lets only CORBA::SystemException pass.
  void DoPingProcessing(
      const char* hostId, CosTrading::Lookup_ptr lookup, CORBA::LongLong instance,
      const DiscoveryEngine::tPingOrigin& origin = DiscoveryEngine::tPingOrigin());

  // Processes one leaving notice on a worker thread: when hostID names a
  // remote host whose latest handled ping came from source with an instance
  // whose tag is tag (LeavingNoticeTag), withdraws the host's copies and
  // removes its entry, as the expiry would (a worker that holds the entry does
  // so when it hands it back). A notice for the local host, for an unknown
  // host, from another address or with another tag changes nothing.
  // Lets only CORBA::SystemException pass.
  void DoLeaveProcessing(const std::string& hostID, const std::string& source, CORBA::Long tag);

  const std::string& LocalHostID() const { return mLocalHostID; }
  const std::string& LocalHostName() const { return mLocalHostName; }

 private:
  // Ping's fast path: true when the ping was handled without a command.
  bool HandledAtIntake(const char* hostId, CosTrading::Lookup_ptr lookup, CORBA::LongLong instance);
  // ForceShutdown, carried out by caller.
  void forceShutdown(tShutdownCaller caller);
  // The linked-host table's claim and release are GetEntryAndMarkAsInUse and
  // ReleaseEntry of engine/LinkedHostTable.h.
  // True for the local host's identifier or name (exact, case-sensitive).
  bool IsLocalHost(const std::string& hostID) const;

  // --- ping processing (engine/PingProcessing.cpp)
  void DecideAndReplicate(const std::string& hostID, CosTrading::Lookup_ptr lookup,
                          CORBA::LongLong instance, tLinkInfo& info);
  void RunReapingCycle(std::int64_t now);

  // --- replication (engine/Replication.cpp); record held claimed by the caller
  bool ReplicateNodeInterfaces(const std::string& hostID, CosTrading::Lookup_ptr lookup,
                               tLinkInfo& info);
  // foreignOffers: increased by the offers returned that the host did not
  // publish itself (not copied; ReplicateNodeInterfaces logs them once).
  bool ReplicateRemoteServiceInterface(CosTrading::Lookup_ptr lookup, const std::string& hostID,
                                       int serviceTypeIndex, tLinkInfo& info,
                                       std::size_t& foreignOffers);
  // Copies one offer of the host's answer into the local trader when the host
  // published it itself (else counts it in foreignOffers).
  void CopyRemoteOffer(const std::string& hostID, const char* serviceType, CosTrading::Offer& offer,
                       tLinkInfo& info, std::size_t& foreignOffers);
  bool RemoveNodeInterfacesForServiceType(const std::string& hostID, const tLinkInfo& info,
                                          int serviceTypeIndex);
  bool RemoveAllNodeInterfaces(const std::string& hostID, const tLinkInfo& info);
  // The removal constraints for a host's copies: Host_ID equal to it, and/or
  // Host equal to it on offers without Host_ID, as its copies were selected.
  std::vector<std::string> RemovalConstraints(const std::string& hostID,
                                              const tLinkInfo& info) const;

  // Withdraws the copies of a host whose entry the caller holds claimed and
  // removes the entry (engine/LeaveProcessing.cpp).
  void RemoveLeavingHost(const std::string& hostID, const tLinkInfo& info);

  // --- reaping (engine/Reaping.cpp)
  void ReapRemoteDeadNodes(std::int64_t now);
  void ReapLocalDeadInterfaces(tLinkInfo& localInfo, int serviceTypeIndex, const char* serviceType);

  std::string mLocalHostID;
  std::string mLocalHostName;
  CosTrading::Lookup_var mLocalLookup;  // nil until Init; replaced under sLock
  // The same trader read in-process, without the limits it sets remote
  // callers; null until Init or when the trader is not in this process.
  // Replaced and read under sLock.
  std::shared_ptr<Trader::CLocalLookup> mLocalStore;
  CORBA::ORB_var mORB;
  std::mutex mStartLock;  // guards the three members below
  bool mStarted = true;
  bool mShutdownHeld = false;
  std::function<void(tShutdownCaller)> mShutdownAction;
};
