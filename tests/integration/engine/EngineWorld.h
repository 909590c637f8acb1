// Test support: an in-process discovery engine on a real omniORB ORB with a
// real local trader, and "remote hosts" (engine_trader_host processes).
#pragma once

#include <Trader/Trader.h>
#include <sys/types.h>
#include <CosTrading.hh>
#include <Talix.hh>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/CRB_Discovery.h"
#include "engine/LinkInfo.h"
#include "support/CChildProcess.h"
#include "support/CLocalTrader.h"
#include "support/PrivateConfig.h"

namespace EngineTest {

// A host identifier made from n: "aa-bb-cc-dd-ee-NN" style, 17 characters.
std::string RemoteID(int n);

// The engine's clock during a test (seconds since the epoch).
void SetNow(std::int64_t now);
std::int64_t GetNow();

// One engine_trader_host process, stopped and reaped on destruction.
class CRemoteHost {
 public:
  // maxSearchCard: the trader's search limit when not the service's own (an
  // older service's); empty: the service's options.
  explicit CRemoteHost(const std::string& hostID, const std::string& maxSearchCard = "");
  ~CRemoteHost();
  // Sends one command line; returns the reply line.
  std::string Command(const std::string& line);
  int QueryCount(int typeIndex);
  // Exports perType offers of every service type naming the host; false when
  // one export failed.
  bool ExportEveryType(int perType);
  CosTrading::Lookup_ptr Lookup() const { return mLookup.in(); }
  CORBA::Object_ptr Probe() const { return mProbe.in(); }
  const std::string& HostID() const { return mHostID; }
  void Signal(int signal);
  void Kill();  // SIGKILL and reap: its objects become unreachable

 private:
  std::string mHostID;
  std::unique_ptr<TalixTest::CChildProcess> mProcess;  // pipes on its stdin and stdout
  CosTrading::Lookup_var mLookup;
  CORBA::Object_var mProbe;
};

// The ORB, the local trader with the service types, and the servant in a
// single-threaded POA, as the service sets them up. One at a time; each starts
// with an empty linked-host table (the table is process-wide).
class CEngineWorld {
 public:
  CEngineWorld();
  ~CEngineWorld();

  static CORBA::ORB_ptr ORB();

  CRB_Discovery& Servant() { return *mServant; }
  Talix::Discovery_ptr Discovery() { return mDiscovery.in(); }
  CosTrading::Lookup_ptr LocalLookup() { return mLookup.in(); }
  CosTrading::Register_ptr LocalRegister() { return mRegister.in(); }
  PortableServer::POA_ptr RootPOA() { return mRoot.in(); }
  PortableServer::POA_ptr DiscoveryPOA() { return mDiscoveryPOA.in(); }

  // Sends a ping through the servant's reference and waits until the engine
  // has run it (or dropped it). Returns false if that did not happen in time.
  bool PingAndWait(const std::string& hostID, CosTrading::Lookup_ptr lookup,
                   CORBA::LongLong instance);
  // The own ping: the engine's clock tick (reaping).
  bool OwnPing(CORBA::LongLong instance = 1);
  // Waits until the engine has run n more commands than before (baseline).
  bool WaitForCommands(std::uint64_t target);

  // Offers in the local trader of the type (by index) whose Host_ID (or Host
  // when byHost) is hostID.
  CosTrading::OfferSeq* LocalOffers(int typeIndex, const std::string& property,
                                    const std::string& value);
  std::size_t CountLocal(int typeIndex, const std::string& hostID);
  // The same counted in-process, beyond what one query of the trader returns.
  std::size_t CountAllLocal(int typeIndex, const std::string& hostID);
  // Exports an offer of the type into the local trader; returns its id.
  std::string ExportLocal(int typeIndex, CORBA::Object_ptr object, const std::string& hostID);

  // The table entry of hostID; false when absent.
  bool Entry(const std::string& hostID, tLinkInfo& info);
  // Stores info in the table under info.mHostID, as it is.
  void PutEntry(const tLinkInfo& info);

  // The next generation's trader: a new, empty local trader with the service
  // types, handed to the servant with Init (the table carries over). The old
  // trader lives on until the world ends.
  void NewGeneration();

  // Called with every engine record on the thread that writes it, after it is
  // stored; the engine's log lock is held, so it must not write records.
  void SetLogHook(std::function<void(const std::string&)> hook);

  // Engine records seen (with prefix), in order.
  std::vector<std::string> Logs();
  void ClearLogs();
  bool Logged(const std::string& text);
  std::size_t CountLogged(const std::string& text);

  // Stops the engine's threads early (the servant's destructor runs at the end).
  void ShutdownEngine();

 private:
  void makeTrader();  // mTrader, mLookup, mRegister

  TalixTest::CPrivateConfig mConfig;  // the test's own preferences, removed at the end
  CORBA::ORB_var mORB;
  PortableServer::POA_var mRoot;
  PortableServer::POA_var mDiscoveryPOA;
  std::unique_ptr<TalixTest::CLocalTrader> mTrader;
  CosTrading::Lookup_var mLookup;
  CosTrading::Register_var mRegister;
  CRB_Discovery* mServant = nullptr;  // reference counted by the POA
  Talix::Discovery_var mDiscovery;
  std::vector<std::unique_ptr<TalixTest::CLocalTrader>> mOldTraders;
  std::mutex mLogLock;
  std::vector<std::string> mLogs;
  std::function<void(const std::string&)> mLogHook;  // guarded by mLogLock
};

}  // namespace EngineTest
