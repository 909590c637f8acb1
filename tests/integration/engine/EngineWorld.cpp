/*
 * Builds the world that engine tests run in: an ORB, a local trader, the discovery servant, a
 * clock the test sets by hand, a log recorder, and child processes that act as other trader hosts.
 * The engine's state is static, so constructing a world installs the test clock and log observer
 * and empties the linked host table, and destroying it undoes this. Child hosts turn the
 * references they print into objects through the current world's ORB, so a world must exist before
 * a host is created. Tests then send pings, wait on the engine's count of completed commands, and
 * inspect offers, table entries and logs.
 */
#include "EngineWorld.h"

#include <ace/Guard_T.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "engine/EngineClock.h"
#include "engine/EngineLog.h"
#include "engine/EngineState.h"
#include "engine/LinkedHostTable.h"
#include "trading/KoCORBAUtils.h"
#include "trading/ServiceTypes.h"
#include "trading/TradingServiceUtils.h"

namespace EngineTest {

namespace {
// Atomic because a test may move the time while engine threads read it through testClock.
std::atomic<std::int64_t> sNow{1'700'000'000};
std::int64_t testClock() {
  return sNow.load();
}

// Generous bound for waits on the engine; a wait that ends here fails the test
// rather than hanging it. Not a performance figure.
constexpr long kWaitBoundMs = 60'000;

}  // namespace

// Puts the low 16 bits of n into the last two groups: 258 is 0x102 and gives "aa-bb-cc-dd-01-02".
// IDs repeat after 65536 values.
std::string RemoteID(int n) {
  char text[32];
  std::snprintf(text, sizeof text, "aa-bb-cc-dd-%02x-%02x", (n >> 8) & 0xff, n & 0xff);
  return text;
}

void SetNow(std::int64_t now) {
  sNow = now;
}
std::int64_t GetNow() {
  return sNow;
}

// ------------------------------------------------------------ CRemoteHost

CRemoteHost::CRemoteHost(const std::string& hostID, const std::string& maxSearchCard)
    : mHostID(hostID) {
  TalixTest::tChildOptions options;
  options.in = TalixTest::tStreamMode::kPipe;
  options.err = TalixTest::tStreamMode::kInherit;
  options.defaultSignals = false;
  // The host ends when its stdin closes; SIGCONT in case a test stopped it.
  options.stopSignal = SIGCONT;
  options.stopGrace = std::chrono::milliseconds(kWaitBoundMs);
  std::vector<std::string> args{mHostID};
  if (!maxSearchCard.empty()) args.push_back(maxSearchCard);
  mProcess = std::make_unique<TalixTest::CChildProcess>(ENGINE_TRADER_HOST, args, options);
  // Before READY the host prints lines made of a keyword, a space and an object reference. LOOKUP
  // fills mLookup and another keyword fills mProbe. End of output and a blank line both read as
  // empty here, and both mean startup failed.
  for (;;) {
    const std::string line = mProcess->ReadLine().value_or("");
    if (line.empty()) throw std::runtime_error("trader host ended early");
    if (line == "READY") break;
    const auto space = line.find(' ');
    CORBA::Object_var object =
        CEngineWorld::ORB()->string_to_object(line.substr(space + 1).c_str());
    if (line.compare(0, space, "LOOKUP") == 0)
      mLookup = CosTrading::Lookup::_narrow(object);
    else
      mProbe = object._retn();
  }
}

CRemoteHost::~CRemoteHost() = default;

// Strictly one line out and one line back, so replies stay paired with their commands. An empty
// result means the host's output ended or the reply was blank.
std::string CRemoteHost::Command(const std::string& line) {
  mProcess->WriteLine(line);
  return mProcess->ReadLine().value_or("");
}

// Stops at the first type that is not answered with OK, leaving the types before it exported.
bool CRemoteHost::ExportEveryType(int perType) {
  for (int i = 0; i < DiscoveryEngine::kNumServiceTypes; ++i)
    if (Command("export " + std::to_string(i) + " " + std::to_string(perType) + " hostid") != "OK")
      return false;
  return true;
}

int CRemoteHost::QueryCount(int typeIndex) {
  const std::string reply = Command("count " + std::to_string(typeIndex));
  // Skips the six characters of the prefix, so "COUNT 12" gives 12.
  return std::atoi(reply.c_str() + std::strlen("COUNT "));
}

void CRemoteHost::Signal(int signal) {
  mProcess->Signal(signal);
}

void CRemoteHost::Kill() {
  mProcess->Kill();
}

// ------------------------------------------------------------ CEngineWorld

namespace {
// Borrowed from the living world's mORB, which owns the reference; nil while no world exists.
CORBA::ORB_ptr sORB = CORBA::ORB::_nil();
}

CORBA::ORB_ptr CEngineWorld::ORB() {
  return sORB;
}

namespace {
void clearLinkedHosts() {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(DiscoveryEngine::sLock);
  DiscoveryEngine::sLinkedHostMap.clear();
}
}  // namespace

CEngineWorld::CEngineWorld() {
  // The table outlives every world: no host of an earlier test may be found.
  clearLinkedHosts();
  // Many parallel calls to one test trader: allow more connections than the
  // default so that all ten workers can call at once.
  int argc = 3;
  // Writable arrays, because ORB_init takes non-const arguments and may remove the options it
  // consumes.
  char arg0[] = "engine_test", arg1[] = "-ORBmaxGIOPConnectionPerServer", arg2[] = "64";
  char* argv[] = {arg0, arg1, arg2, nullptr};
  mORB = CORBA::ORB_init(argc, argv);
  sORB = mORB.in();
  KoCORBAUtils::SetORBTimeout(mORB, 2500);
  CORBA::Object_var object = mORB->resolve_initial_references("RootPOA");
  mRoot = PortableServer::POA::_narrow(object);
  PortableServer::POAManager_var manager = mRoot->the_POAManager();

  makeTrader();

  CORBA::PolicyList policies;
  policies.length(1);
  // The POA hands requests to the servant one at a time, so its methods are not entered
  // concurrently through this POA.
  policies[0] = mRoot->create_thread_policy(PortableServer::SINGLE_THREAD_MODEL);
  // Sharing the root's manager lets the single activate() below open both POAs.
  mDiscoveryPOA = mRoot->create_POA("DiscoveryPOA", manager, policies);

  DiscoveryEngine::SetClock(&testClock);
  DiscoveryEngine::SetLogObserver([this](long, long, const std::string& text) {
    std::function<void(const std::string&)> hook;
    {
      std::lock_guard<std::mutex> guard(mLogLock);
      mLogs.push_back(text);
      // Copied under the lock so that SetLogHook can replace the hook while this record is still
      // being delivered.
      hook = mLogHook;
    }
    // Outside mLogLock: records come while the engine holds its locks, and a
    // hook may take them in turn.
    if (hook) hook(text);
  });

  mServant = new CRB_Discovery(mORB);
  PortableServer::ObjectId_var id = mDiscoveryPOA->activate_object(mServant);
  mServant->_remove_ref();  // the POA holds it now
  CORBA::Object_var ref = mDiscoveryPOA->id_to_reference(id);
  mDiscovery = Talix::Discovery::_narrow(ref);

  // A new POA manager holds incoming requests until it is activated, so this precedes the calls
  // that are given the trader's references.
  manager->activate();
  mServant->Init(mLookup, mRegister);
  KoCORBAUtils::RegisterServiceTypes(mLookup, mRegister);
}

void CEngineWorld::makeTrader() {
  mTrader = std::make_unique<TalixTest::CLocalTrader>(mORB, mRoot,
                                                      KoCORBAUtils::kDiscoveryTraderOptionCount,
                                                      KoCORBAUtils::kDiscoveryTraderOptions);
  mLookup = CosTrading::Lookup::_duplicate(mTrader->Lookup());
  mRegister = CosTrading::Register::_duplicate(mTrader->Register());
}

// Swaps in a fresh, empty trader while the servant stays the same. The old trader is kept alive in
// mOldTraders, so references to it still have an object behind them. Service types are registered
// before Init hands the new trader to the servant.
void CEngineWorld::NewGeneration() {
  mOldTraders.push_back(std::move(mTrader));
  makeTrader();
  KoCORBAUtils::RegisterServiceTypes(mLookup, mRegister);
  mServant->Init(mLookup, mRegister);
}

void CEngineWorld::SetLogHook(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> guard(mLogLock);
  mLogHook = std::move(hook);
}

// Writes straight into the engine's table without a ping, replacing an entry that has the same
// host ID.
void CEngineWorld::PutEntry(const tLinkInfo& info) {
  ACE_Guard<ACE_Recursive_Thread_Mutex> guard(DiscoveryEngine::sLock);
  DiscoveryEngine::sLinkedHostMap[info.mHostID] = info;
}

// Order matters: the engine's threads are shut down first, since the log observer captures this
// world and must not outlive it.
CEngineWorld::~CEngineWorld() {
  ShutdownEngine();
  DiscoveryEngine::SetLogObserver(nullptr);
  DiscoveryEngine::SetClock(nullptr);
  mDiscovery = Talix::Discovery::_nil();
  try {
    mORB->shutdown(true);
  } catch (...) {
    // Shut down already (a test's ForceShutdown): the ORB must still be
    // destroyed, or the next world's ORB_init finds it.
  }
  // The traders were built on this ORB and its root POA, so they go after shutdown and before
  // destroy.
  mTrader.reset();
  mOldTraders.clear();
  try {
    mORB->destroy();
  } catch (...) {
  }
  sORB = CORBA::ORB::_nil();
  clearLinkedHosts();
}

void CEngineWorld::ShutdownEngine() {
  DiscoveryEngine::sThreadManager.Shutdown();
}

// The target is a running total, not a number of further commands. False means the bound passed
// first.
bool CEngineWorld::WaitForCommands(std::uint64_t target) {
  return DiscoveryEngine::sThreadManager.WaitForCompleted(target, kWaitBoundMs);
}

bool CEngineWorld::PingAndWait(const std::string& hostID, CosTrading::Lookup_ptr lookup,
                               CORBA::LongLong instance) {
  // Read before the ping: a command that finished before a later reading would already be counted,
  // and the wait would then expect one more. With 7 completed, this waits for 8. Other commands
  // count too, so none should be pending.
  const std::uint64_t before = DiscoveryEngine::sThreadManager.CompletedCommands();
  mDiscovery->Ping(hostID.c_str(), lookup, instance);
  return WaitForCommands(before + 1);
}

bool CEngineWorld::OwnPing(CORBA::LongLong instance) {
  return PingAndWait(mServant->LocalHostID(), mLookup, instance);
}

// The caller owns the result. A failed search gives an empty sequence rather than null, so it
// looks the same as no match.
CosTrading::OfferSeq* CEngineWorld::LocalOffers(int typeIndex, const std::string& property,
                                                const std::string& value) {
  CTradingServiceUtils utils(mLookup, mRegister);
  CosTrading::OfferSeq_var offers;
  const std::string constraint = property + " == " + KoCORBAUtils::QuoteConstraintString(value);
  if (utils.FindEntries(DiscoveryEngine::sServiceTypes[typeIndex], offers, constraint.c_str()) != 0)
    return new CosTrading::OfferSeq;
  return offers._retn();
}

std::size_t CEngineWorld::CountLocal(int typeIndex, const std::string& hostID) {
  CosTrading::OfferSeq_var offers = LocalOffers(typeIndex, "Host_ID", hostID);
  return offers->length();
}

// Asks the trader's store directly instead of going through CTradingServiceUtils as CountLocal
// does. Gives 0 if mLookup does not belong to a local store.
std::size_t CEngineWorld::CountAllLocal(int typeIndex, const std::string& hostID) {
  auto store = Trader::CLocalLookup::Find(mLookup);
  if (!store) return 0;
  const std::string constraint = "Host_ID == " + KoCORBAUtils::QuoteConstraintString(hostID);
  CosTrading::OfferSeq_var offers = store->matching_offers(
      DiscoveryEngine::sServiceTypes[typeIndex], constraint.c_str(), 1'000'000);
  return offers->length();
}

std::string CEngineWorld::ExportLocal(int typeIndex, CORBA::Object_ptr object,
                                      const std::string& hostID) {
  CTradingServiceUtils utils(mLookup, mRegister);
  CosTrading::PropertySeq props;
  props.length(2);
  props[0].name = CORBA::string_dup("Host");
  props[0].value <<= "local";
  props[1].name = CORBA::string_dup("Host_ID");
  props[1].value <<= hostID.c_str();
  CORBA::String_var id;
  utils.CreateEntry(DiscoveryEngine::sServiceTypes[typeIndex], object, props, false, &id);
  // A null id must not reach the std::string constructor; it becomes an empty string, which tells
  // the caller that no offer ID was returned.
  return id.in() ? std::string(id.in()) : std::string();
}

// Leaves info untouched when the host is not found.
bool CEngineWorld::Entry(const std::string& hostID, tLinkInfo& info) {
  for (const tLinkInfo& entry : DiscoveryEngine::SnapshotLinkedHosts())
    if (entry.mHostID == hostID) {
      info = entry;
      return true;
    }
  return false;
}

// Returns a copy, since the observer may append from another thread once the lock is released.
std::vector<std::string> CEngineWorld::Logs() {
  std::lock_guard<std::mutex> guard(mLogLock);
  return mLogs;
}

void CEngineWorld::ClearLogs() {
  std::lock_guard<std::mutex> guard(mLogLock);
  mLogs.clear();
}

// Takes no lock itself: CountLogged locks mLogLock, which is not recursive.
bool CEngineWorld::Logged(const std::string& text) {
  return CountLogged(text) > 0;
}

// Counts records equal to the whole text; a record that merely contains it does not count.
std::size_t CEngineWorld::CountLogged(const std::string& text) {
  std::lock_guard<std::mutex> guard(mLogLock);
  std::size_t n = 0;
  for (const auto& line : mLogs)
    if (line == text) ++n;
  return n;
}

}  // namespace EngineTest
