// One generation of the discovery ORB on loopback: its arguments, its
// published trader, its readiness probe, its end through the group, a second
// generation in the same process; and the ping sender's numbering.
#include <gtest/gtest.h>

#include <Miop/Miop.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "DiscoveryORB.h"
#include "DiscoverySenderTask.h"
#include "ORBTask.h"
#include "ServiceTestSupport.h"
#include "SingleInstanceName.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPorting.h"
#include "trading/ServiceTypes.h"
#include "trading/TradingServiceUtils.h"

namespace {

using namespace std::chrono_literals;

const char* const kLoopback = "127.0.0.1";
const char* const kTestGroup = "239.255.44.1";

// Private preferences with the discovery group on loopback at port.
void useLoopbackGroup(int port) {
  ServiceTest::UsePrivatePreferences();
  CKoRegistry registry;
  registry.AddStringEntry("Talix/Multicast", "Discovery", kTestGroup);
  registry.AddStringEntry("Talix/Multicast", "DiscoveryPort", std::to_string(port));
  registry.AddStringEntry(std::vector<std::string>{"Discovery"}, "IPAddressOnTalixSubNet",
                          kLoopback);
  registry.AddStringEntry(std::vector<std::string>{"Discovery"}, "Instance", "");
}

std::string publishedIOR() {
  return CKoRegistry().FindStringEntry(std::vector<std::string>{"TradingService"}, "IOR");
}

bool waitFor(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A running generation: CDiscoveryORB, servant initialised, listener running
// and the probe answered. Torn down in the main sequence's order.
struct tRunningGeneration {
  std::unique_ptr<CDiscoveryORB> orb;
  std::unique_ptr<ORBTask> listener;

  tRunningGeneration() {
    orb = std::make_unique<CDiscoveryORB>();
    orb->InitServant();
    listener = std::make_unique<ORBTask>(orb->GetORB());
    EXPECT_EQ(listener->activate(THR_NEW_LWP | THR_JOINABLE, 1), 0);
    orb->WaitUntilReady([this] { return listener->IsRunning(); });
  }
  ~tRunningGeneration() {
    if (listener->IsRunning()) orb->GetORB()->shutdown(false);
    listener->wait();
    listener.reset();
    orb.reset();
  }
};

TEST(DiscoveryORBArguments, EndpointOnlyWithAStoredAddress) {
  const std::vector<std::string> none = CDiscoveryORB::BuildORBArguments("");
  EXPECT_EQ(none, std::vector<std::string>{"TalixDiscovery"});
  const std::vector<std::string> some = CDiscoveryORB::BuildORBArguments("10.0.0.5");
  EXPECT_EQ(some,
            (std::vector<std::string>{"TalixDiscovery", "-ORBendPoint", "giop:tcp:10.0.0.5:"}));
}

TEST(DiscoveryORBArguments, GroupURLFromTheMulticastSettings) {
  ServiceTest::UsePrivatePreferences();
  CKoRegistry registry;
  registry.AddStringEntry("Talix/Multicast", "Discovery", "");
  registry.AddStringEntry("Talix/Multicast", "DiscoveryPort", "");
  EXPECT_EQ(CDiscoveryORB::BuildDiscoveryGroupURL(),
            "corbaloc:miop:1.0@1.0-TalixDiscovery-1/224.1.239.2:4242");
  registry.AddStringEntry("Talix/Multicast", "Discovery", "239.255.44.9");
  registry.AddStringEntry("Talix/Multicast", "DiscoveryPort", "46409");
  EXPECT_EQ(CDiscoveryORB::BuildDiscoveryGroupURL(),
            "corbaloc:miop:1.0@1.0-TalixDiscovery-1/239.255.44.9:46409");
}

TEST(DiscoveryORBGeneration, PublishesItsTraderAndEndsByForceShutdown) {
  useLoopbackGroup(46401);
  std::string firstIOR;
  for (int generation = 0; generation < 2; ++generation) {
    SCOPED_TRACE(generation);
    tRunningGeneration g;
    const std::string ior = publishedIOR();
    ASSERT_EQ(ior.rfind("IOR:", 0), 0u);
    CORBA::String_var own = g.orb->GetORB()->object_to_string(g.orb->GetLookup());
    EXPECT_EQ(ior, own.in());
    if (generation == 0)
      firstIOR = ior;
    else
      EXPECT_NE(ior, firstIOR) << "each generation publishes a new trader";

    // The trader answers queries through its published reference (empty).
    CORBA::Object_var obj = g.orb->GetORB()->string_to_object(ior.c_str());
    CosTrading::Lookup_var lookup = CosTrading::Lookup::_narrow(obj.in());
    ASSERT_FALSE(CORBA::is_nil(lookup.in()));

    // ForceShutdown sent to the group ends the event loop.
    Miop::tSendOptions options;
    options.interfaceAddress = kLoopback;
    Talix::Discovery_var group = Miop::ResolveGroup<Talix::Discovery>(
        g.orb->GetORB(), CDiscoveryORB::BuildDiscoveryGroupURL().c_str(), options);
    group->ForceShutdown();
    EXPECT_TRUE(waitFor([&] { return !g.listener->IsRunning(); }, 10s));
  }
}

TEST(DiscoveryORBGeneration, TraderReturnsAtMost128Offers) {
  useLoopbackGroup(46404);
  tRunningGeneration g;
  KoCORBAUtils::RegisterServiceTypes(g.orb->GetLookup(), g.orb->GetRegister());
  CTradingServiceUtils utils(g.orb->GetLookup(), g.orb->GetRegister());
  const int kExported = 140;
  for (int i = 0; i < kExported; ++i) {
    CosTrading::PropertySeq props;
    props.length(1);
    props[0].name = CORBA::string_dup("Host_ID");
    props[0].value <<= "00-00-00-00-00-01";
    ASSERT_EQ(utils.CreateEntry("Talix_Varos", g.orb->GetLookup(), props, false),
              CTradingServiceUtils::kSuccess);
  }
  CosTrading::OfferSeq_var offers;
  ASSERT_EQ(utils.FindEntries("Talix_Varos", offers.out(), "TRUE"), CTradingServiceUtils::kSuccess);
  EXPECT_EQ(offers->length(), 128u);
}

// Records the pings that reach the group.
class CPingRecorder : public POA_Talix::Discovery {
 public:
  void Ping(const char* hostId, CosTrading::Lookup_ptr lookup, CORBA::LongLong instance) override {
    std::lock_guard<std::mutex> guard(mLock);
    mPings.push_back({hostId ? hostId : "", !CORBA::is_nil(lookup), instance});
    mCond.notify_all();
  }
  void RebuildDatabase() override {}
  void ForceShutdown() override {}
  void GenericSimpleMethod(CORBA::Long, CORBA::Long, const char*) override {}
  void GenericComplexMethod(const Talix::tGenericSendData&) override {}

  struct tPing {
    std::string hostId;
    bool hasLookup;
    CORBA::LongLong instance;
  };
  // The next ping after the first `seen` ones; false after the limit.
  bool Next(size_t seen, tPing& ping, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mLock);
    if (!mCond.wait_for(lock, limit, [&] { return mPings.size() > seen; })) return false;
    ping = mPings[seen];
    return true;
  }
  size_t Count() {
    std::lock_guard<std::mutex> guard(mLock);
    return mPings.size();
  }

 private:
  std::mutex mLock;
  std::condition_variable mCond;
  std::vector<tPing> mPings;
};

TEST(PingInstance, StartsFromTheStoredTextPlus42) {
  const std::vector<std::pair<std::string, CORBA::LongLong>> cases = {
      {"", 42}, {"100", 142}, {" -7", 35}, {"12abc", 54}, {"abc", 42}, {"+5", 47}};
  for (const auto& c : cases) EXPECT_EQ(InitialPingInstance(c.first), c.second) << c.first;
}

TEST(PingSender, AnnouncesTheHostAndCountsInstanceChanges) {
  useLoopbackGroup(46402);
  CKoRegistry registry;
  const std::vector<std::string> discovery{"Discovery"};
  registry.AddStringEntry(discovery, "Instance", "100");

  tRunningGeneration g;
  // A second member of the group in the same process records the pings.
  Miop::tReceiveOptions receive;
  receive.interfaceAddress = kLoopback;
  Miop::CGroupAdapter adapter(g.orb->GetORB(), receive);
  CORBA::Object_var rootObj = g.orb->GetORB()->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(rootObj.in());
  CORBA::PolicyList policies;
  policies.length(1);
  policies[0] = root->create_id_assignment_policy(PortableServer::USER_ID);
  PortableServer::POAManager_var manager = root->the_POAManager();
  PortableServer::POA_var poa = root->create_POA("Recorder", manager.in(), policies);
  PortableServer::Servant_var<CPingRecorder> recorder = new CPingRecorder();
  PortableServer::ObjectId_var id = adapter.create_id_for_reference(g.orb->GetDiscoveryGroup());
  adapter.activate_object_with_id(poa.in(), id.in(), recorder.in());

  const int periodMs = 400;
  CDiscoverySenderTask sender(*g.orb, "Discovery Sender", periodMs);
  ASSERT_EQ(sender.activate(THR_NEW_LWP | THR_JOINABLE, 1), 0);

  CPingRecorder::tPing ping;
  ASSERT_TRUE(recorder->Next(0, ping, 10s));
  EXPECT_EQ(ping.instance, 143);  // 100 + 42 + 1 for the first cycle
  EXPECT_EQ(ping.hostId, KoPorting::GetLocalHostUniqueID());
  EXPECT_TRUE(ping.hasLookup);

  // The expected number once a ping shows that the sender read the store.
  auto settleOn = [&](CORBA::LongLong expected) {
    for (size_t seen = recorder->Count(); seen < 100; ++seen) {
      if (!recorder->Next(seen, ping, 10s)) return false;
      if (ping.instance == expected) return true;
      if (ping.instance > expected) return false;
    }
    return false;
  };
  registry.AddStringEntry(discovery, "Instance", "200");
  EXPECT_TRUE(settleOn(144)) << "a new text counts once, whatever its value";
  registry.AddStringEntry(discovery, "Instance", "200");
  // Rewriting the same text changes nothing: three more pings keep 144.
  const size_t seen = recorder->Count();
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(recorder->Next(seen + i, ping, 10s));
    EXPECT_EQ(ping.instance, 144);
  }
  registry.AddStringEntry(discovery, "Instance", "100");
  EXPECT_TRUE(settleOn(145)) << "going back to an earlier text is a change";

  sender.Stop();
  EXPECT_FALSE(sender.IsRunning());
  adapter.shutdown();
}

TEST(PingSender, StopCutsThePauseShort) {
  useLoopbackGroup(46403);
  tRunningGeneration g;
  CDiscoverySenderTask sender(*g.orb, "Discovery Sender", 3600 * 1000);
  ASSERT_EQ(sender.activate(THR_NEW_LWP | THR_JOINABLE, 1), 0);
  ASSERT_TRUE(waitFor([&] { return sender.IsRunning(); }, 10s));
  sender.Stop();  // would hang for an hour if the pause were not interrupted
  EXPECT_FALSE(sender.IsRunning());
  sender.Stop();  // idempotent
}

TEST(SingleInstance, OneHolderAtATime) {
  const std::string name = "TalixDiscoveryTest" + std::to_string(getpid());
  {
    CSingleInstanceName first(name);
    ASSERT_TRUE(first.Register());
    CSingleInstanceName second(name);
    EXPECT_FALSE(second.Register());
  }
  CSingleInstanceName third(name);
  EXPECT_TRUE(third.Register());
}

}  // namespace
