// One generation of the discovery ORB on loopback: its arguments, its
// published trader, its readiness probe, its end through the group, a second
// generation in the same process; and the ping sender's numbering.
#include <gtest/gtest.h>

#include <Miop/MiopCore.h>
#include <Miop/MiopTalix.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "DiscoveryORB.h"
#include "DiscoverySenderTask.h"
#include "GenerationHealth.h"
#include "ORBTask.h"
#include "SingleInstanceName.h"
#include "net/KoPortingHost.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"
#include "support/CLocalTrader.h"
#include "support/CRecordingDiscovery.h"
#include "support/PrivateConfig.h"
#include "support/WaitUntil.h"
#include "trading/ServiceTypes.h"
#include "trading/TradingServiceUtils.h"

namespace {

using namespace std::chrono_literals;

const char* const kLoopback = "127.0.0.1";
const char* const kTestGroup = "239.255.44.1";

// Stores text as the instance the host's applications announce (read by the
// ping sender).
void storeInstance(const std::string& text) {
  CKoRegistry().AddStringEntry(KoPrefKeys::kDiscoveryInstance, text);
}

// Private preferences with the discovery group on loopback at port and
// storedInstance as the stored instance.
void useLoopbackGroup(int port, const std::string& storedInstance = "") {
  TalixTest::UsePrivateConfig();
  CKoRegistry registry;
  registry.AddStringEntry(KoPrefKeys::kMulticastDiscovery, kTestGroup);
  registry.AddStringEntry(KoPrefKeys::kMulticastDiscoveryPort, std::to_string(port));
  registry.AddStringEntry(KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet, kLoopback);
  storeInstance(storedInstance);
}

std::string publishedIOR() {
  return CKoRegistry().FindStringEntry(KoPrefKeys::kTradingServiceIOR);
}

// A running generation: CDiscoveryORB, servant initialised, listener running
// and the probe answered. Torn down in the main sequence's order.
struct tRunningGeneration {
  std::unique_ptr<CDiscoveryORB> orb;
  std::unique_ptr<ORBTask> listener;

  explicit tRunningGeneration(bool markStarted = true) {
    orb = std::make_unique<CDiscoveryORB>();
    orb->InitServant();
    listener = std::make_unique<ORBTask>(orb->GetORB());
    EXPECT_EQ(listener->activate(THR_NEW_LWP | THR_JOINABLE, 1), 0);
    orb->WaitUntilReady([this] { return listener->IsRunning(); });
    if (markStarted) orb->MarkStarted();
  }
  ~tRunningGeneration() {
    if (listener->IsRunning()) orb->Stop(tStopMode::kRestart);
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
  TalixTest::UsePrivateConfig();
  CKoRegistry registry;
  registry.AddStringEntry(KoPrefKeys::kMulticastDiscovery, "");
  registry.AddStringEntry(KoPrefKeys::kMulticastDiscoveryPort, "");
  EXPECT_EQ(CDiscoveryORB::BuildDiscoveryGroupURL(),
            "corbaloc:miop:1.0@1.0-TalixDiscovery-1/224.1.239.2:4242");
  registry.AddStringEntry(KoPrefKeys::kMulticastDiscovery, "239.255.44.9");
  registry.AddStringEntry(KoPrefKeys::kMulticastDiscoveryPort, "46409");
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
    EXPECT_TRUE(TalixTest::WaitUntil([&] { return !g.listener->IsRunning(); }, 10s));
  }
}

// Stands in for systemd: the datagram socket that NOTIFY_SOCKET names while
// the object lives.
class CNotifySocket {
 public:
  CNotifySocket() {
    mPath = "/tmp/talix-notify-" + std::to_string(getpid());
    ::unlink(mPath.c_str());
    mFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", mPath.c_str());
    EXPECT_EQ(::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval wait{0, 200 * 1000};
    ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    ::setenv("NOTIFY_SOCKET", mPath.c_str(), 1);
  }
  ~CNotifySocket() {
    ::unsetenv("NOTIFY_SOCKET");
    ::close(mFd);
    ::unlink(mPath.c_str());
  }
  // Every message waiting now, in order.
  std::vector<std::string> Take() {
    std::vector<std::string> messages;
    char buffer[512];
    ssize_t got;
    while ((got = ::recv(mFd, buffer, sizeof buffer, 0)) > 0)
      messages.emplace_back(buffer, std::size_t(got));
    return messages;
  }

 private:
  std::string mPath;
  int mFd = -1;
};

// The POA manager of the generation's root POA, which the trader's
// interfaces share with the discovery POA.
PortableServer::POAManager_ptr rootManager(CORBA::ORB_ptr orb) {
  CORBA::Object_var rootObj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(rootObj.in());
  return root->the_POAManager();
}

TEST(DiscoveryORBGeneration, WatchdogOnlyWhileTheGenerationServes) {
  useLoopbackGroup(46406);
  CNotifySocket manager;
  tRunningGeneration g;
  EXPECT_TRUE(ReportGenerationHealth(*g.orb, *g.listener, nullptr, 3));
  auto messages = manager.Take();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].rfind("STATUS=generation 3: ", 0), 0u) << messages[0];
  EXPECT_NE(messages[0].find(" hosts linked, 0 offers held, last own ping none yet"),
            std::string::npos)
      << messages[0];
  EXPECT_EQ(messages[1], "WATCHDOG=1");

  // The event loop runs but the trader cannot answer (its POA manager
  // refuses every request): what the keep-alive exists for.
  PortableServer::POAManager_var poaManager = rootManager(g.orb->GetORB());
  poaManager->discard_requests(false);
  EXPECT_TRUE(g.listener->IsRunning());
  EXPECT_FALSE(ReportGenerationHealth(*g.orb, *g.listener, nullptr, 3));
  messages = manager.Take();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "STATUS=generation 3: not serving");
  poaManager->activate();
  EXPECT_TRUE(ReportGenerationHealth(*g.orb, *g.listener, nullptr, 3));
  messages = manager.Take();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "WATCHDOG=1");

  g.orb->Stop(tStopMode::kRestart);
  ASSERT_TRUE(TalixTest::WaitUntil([&] { return !g.listener->IsRunning(); }, 10s));
  EXPECT_TRUE(g.orb->HasShutDown());
  EXPECT_FALSE(ReportGenerationHealth(*g.orb, *g.listener, nullptr, 3));
  messages = manager.Take();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "STATUS=generation 3: not serving");
}

TEST(DiscoveryORBGeneration, ForceShutdownWaitsUntilTheStartIsOver) {
  useLoopbackGroup(46407);
  tRunningGeneration g(false);
  Miop::tSendOptions options;
  options.interfaceAddress = kLoopback;
  Talix::Discovery_var group = Miop::ResolveGroup<Talix::Discovery>(
      g.orb->GetORB(), CDiscoveryORB::BuildDiscoveryGroupURL().c_str(), options);
  group->ForceShutdown();
  ASSERT_TRUE(TalixTest::WaitUntil([&] { return g.orb->DeliveredGroupRequests() >= 1; }, 10s))
      << "the ForceShutdown never reached the servant";
  // Delivered and returned: a shutdown it had started would show within this.
  EXPECT_FALSE(g.orb->HasShutDown(300)) << "held while the generation starts";
  EXPECT_TRUE(g.listener->IsRunning());
  g.orb->MarkStarted();
  EXPECT_TRUE(TalixTest::WaitUntil([&] { return !g.listener->IsRunning(); }, 10s));
}

// A generation ended before its POA manager was activated: a ping already
// received waits in the holding manager, and the end must not wait for it.
TEST(DiscoveryORBGeneration, ShutdownBeforeTheStartDoesNotWaitForAHeldRequest) {
  useLoopbackGroup(46408);
  CDiscoveryORB orb;
  Miop::tSendOptions options;
  options.interfaceAddress = kLoopback;
  Talix::Discovery_var group = Miop::ResolveGroup<Talix::Discovery>(
      orb.GetORB(), CDiscoveryORB::BuildDiscoveryGroupURL().c_str(), options);
  group->Ping("02-00-00-00-00-01", CosTrading::Lookup::_nil(), 1);
  std::this_thread::sleep_for(300ms);  // received and held
  std::atomic<bool> ended{false};
  std::thread stopper([&] {
    orb.Stop(tStopMode::kRestart);
    ended = true;
  });
  const bool endedInTime = TalixTest::WaitUntil([&] { return ended.load(); }, 10s);
  EXPECT_TRUE(endedInTime) << "waited for the held request";
  if (!endedInTime) orb.GetORB()->shutdown(false);  // releases it, to end the test
  stopper.join();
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

// A second member of the group in the same process that records the pings.
struct tRecordingMember {
  TalixTest::CRecorder pings;
  Miop::CGroupAdapter adapter;
  PortableServer::Servant_var<TalixTest::CRecordingDiscovery> recorder;

  explicit tRecordingMember(tRunningGeneration& g)
      : adapter(g.orb->GetORB(), receiveOnLoopback()),
        recorder(new TalixTest::CRecordingDiscovery(g.orb->GetORB(), pings)) {
    CORBA::Object_var rootObj = g.orb->GetORB()->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(rootObj.in());
    CORBA::PolicyList policies;
    policies.length(1);
    policies[0] = root->create_id_assignment_policy(PortableServer::USER_ID);
    PortableServer::POAManager_var manager = root->the_POAManager();
    PortableServer::POA_var poa = root->create_POA("Recorder", manager.in(), policies);
    PortableServer::ObjectId_var id = adapter.create_id_for_reference(g.orb->GetDiscoveryGroup());
    adapter.activate_object_with_id(poa.in(), id.in(), recorder.in());
  }
  ~tRecordingMember() { adapter.shutdown(); }

  static Miop::tReceiveOptions receiveOnLoopback() {
    Miop::tReceiveOptions receive;
    receive.interfaceAddress = kLoopback;
    return receive;
  }
};

TEST(PingInstance, StartsFromTheStoredTextPlus42) {
  const std::vector<std::pair<std::string, CORBA::LongLong>> cases = {
      {"", 42},
      {"100", 142},
      {" -7", 35},
      {"12abc", 54},
      {"abc", 42},
      {"+5", 47},
      // Near and past the largest number: the count goes on from 0.
      {"9223372036854775800", 34},
      {"9223372036854775807", 41},
      {"99999999999999999999", 41},
      {"9223372036854775765", 9223372036854775807LL},
      {"-9223372036854775808", -9223372036854775807LL + 41}};
  for (const auto& c : cases) EXPECT_EQ(InitialPingInstance(c.first), c.second) << c.first;
  EXPECT_EQ(AdvancePingInstance(9223372036854775807LL, 1), 0);
  EXPECT_EQ(AdvancePingInstance(9223372036854775806LL, 1), 9223372036854775807LL);
}

TEST(PingSender, AnnouncesTheHostAndCountsInstanceChanges) {
  useLoopbackGroup(46402, "100");

  tRunningGeneration g;
  tRecordingMember member(g);
  TalixTest::CRecorder* recorder = &member.pings;

  const int periodMs = 400;
  CDiscoverySenderTask sender(*g.orb, "Discovery Sender", periodMs);
  ASSERT_EQ(sender.activate(THR_NEW_LWP | THR_JOINABLE, 1), 0);

  TalixTest::tCall ping;
  ASSERT_TRUE(recorder->Next(0, ping, 10s));
  EXPECT_EQ(ping.number, 143);  // 100 + 42 + 1 for the first cycle
  EXPECT_EQ(ping.text, KoPorting::GetLocalHostUniqueID());
  EXPECT_FALSE(ping.lookupIor.empty());

  // The expected number once a ping shows that the sender read the store.
  auto settleOn = [&](CORBA::LongLong expected) {
    for (size_t seen = recorder->Count(); seen < 100; ++seen) {
      if (!recorder->Next(seen, ping, 10s)) return false;
      if (ping.number == expected) return true;
      if (ping.number > expected) return false;
    }
    return false;
  };
  storeInstance("200");
  EXPECT_TRUE(settleOn(144)) << "a new text counts once, whatever its value";
  storeInstance("200");
  // Rewriting the same text changes nothing: three more pings keep 144.
  const size_t seen = recorder->Count();
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(recorder->Next(seen + i, ping, 10s));
    EXPECT_EQ(ping.number, 144);
  }
  storeInstance("100");
  EXPECT_TRUE(settleOn(145)) << "going back to an earlier text is a change";

  sender.Stop();
  EXPECT_FALSE(sender.IsRunning());
}

// Every datagram sent to the test group on loopback, with the time the
// kernel took it. On loopback the kernel stamps a datagram inside the
// sender's own send call, so the times are the sender's, whatever the
// receiving side's scheduling.
class CGroupTap {
 public:
  explicit CGroupTap(int port) {
    mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(mFd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kTestGroup, &address.sin_addr);
    EXPECT_EQ(::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ip_mreq join{};
    inet_pton(AF_INET, kTestGroup, &join.imr_multiaddr);
    inet_pton(AF_INET, kLoopback, &join.imr_interface);
    EXPECT_EQ(::setsockopt(mFd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0);
    timeval wait{0, 100 * 1000};
    ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    mReader = std::thread([this] { read(); });
  }
  ~CGroupTap() {
    mStop = true;
    mReader.join();
    ::close(mFd);
  }
  std::vector<std::chrono::nanoseconds> Times() {
    std::lock_guard<std::mutex> guard(mLock);
    return mTimes;
  }

 private:
  void read() {
    char data[65536];
    char control[CMSG_SPACE(sizeof(timespec))];
    while (!mStop) {
      iovec part{data, sizeof data};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      if (::recvmsg(mFd, &message, 0) < 0) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        std::lock_guard<std::mutex> guard(mLock);
        mTimes.push_back(std::chrono::seconds(stamp.tv_sec) +
                         std::chrono::nanoseconds(stamp.tv_nsec));
      }
    }
  }

  int mFd = -1;
  std::atomic<bool> mStop{false};
  std::mutex mLock;
  std::vector<std::chrono::nanoseconds> mTimes;
  std::thread mReader;
};

// The most sends in any window of the given length.
std::size_t mostInWindow(const std::vector<std::chrono::nanoseconds>& sent,
                         std::chrono::nanoseconds window) {
  std::size_t crowded = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    std::size_t inWindow = 0;
    for (std::size_t j = i; j < sent.size() && sent[j] - sent[i] < window; ++j) ++inWindow;
    crowded = std::max(crowded, inWindow);
  }
  return crowded;
}

TEST(PingSender, AnnouncesAChangedInstanceAtOnceWithinItsAllowance) {
  const int port = 46405;
  useLoopbackGroup(port, "100");
  tRunningGeneration g;
  tRecordingMember member(g);
  TalixTest::CRecorder& recorder = member.pings;
  CGroupTap tap(port);

  // The periodic pings are an hour apart: every ping seen here is an extra one.
  CDiscoverySenderTask sender(*g.orb, "Discovery Sender", 3600 * 1000);
  ASSERT_EQ(sender.activate(THR_NEW_LWP | THR_JOINABLE, 1), 0);
  ASSERT_TRUE(TalixTest::WaitUntil([&] { return sender.IsRunning(); }, 10s));
  std::this_thread::sleep_for(300ms);  // the sender has read "100"
  EXPECT_EQ(recorder.Count(), 0u);

  storeInstance("200");
  TalixTest::tCall ping;
  ASSERT_TRUE(recorder.Next(0, ping, 10s)) << "a change is announced before the next period";
  EXPECT_EQ(ping.number, 144);  // numbered as before: one more per change seen

  // A stream of changes for about 4 s, faster than the allowance: it
  // keeps within its allowance in every second.
  for (int i = 0; i < 160; ++i) {
    storeInstance(std::to_string(300 + i));
    std::this_thread::sleep_for(25ms);
  }
  std::this_thread::sleep_for(1500ms);
  const std::vector<std::chrono::nanoseconds> sent = tap.Times();
  EXPECT_GE(sent.size(), 5u) << "the stream is announced, not just its first change";
  // A window shorter than a second: a send stamped late after the sender
  // counted it (a loaded machine can hold a thread for a few hundred ms) must
  // not make a full window look crowded. Without the allowance the sender
  // announces every change, forty a second.
  EXPECT_LE(mostInWindow(sent, 700ms), size_t(kMaxExtraPingsPerSecond))
      << sent.size() << " pings in all";

  // Every change read was announced: one more change is announced with the
  // next number.
  const size_t seen = recorder.Count();
  TalixTest::tCall last;
  ASSERT_TRUE(recorder.Next(seen - 1, last, 1s));
  storeInstance("999");
  ASSERT_TRUE(recorder.Next(seen, ping, 10s));
  EXPECT_EQ(ping.number, last.number + 1);
  sender.Stop();
}

// The POA manager of the local objects that the ORB's group references call;
// while it discards, every send through a group reference fails.
PortableServer::POAManager_ptr groupProxyManager(CORBA::ORB_ptr orb) {
  CORBA::Object_var rootObj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(rootObj.in());
  PortableServer::POA_var proxies = root->find_POA("MiopGroupReferences", false);
  return proxies->the_POAManager();
}

TEST(PingSender, AFailedSendWaitsForTheNextPeriod) {
  useLoopbackGroup(46409);
  tRunningGeneration g;
  tRecordingMember member(g);
  PortableServer::POAManager_var proxies = groupProxyManager(g.orb->GetORB());
  proxies->discard_requests(false);

  const auto period = 3s;
  const auto started = std::chrono::steady_clock::now();
  CDiscoverySenderTask sender(*g.orb, "Discovery Sender",
                              int(std::chrono::milliseconds(period).count()));
  ASSERT_EQ(sender.activate(THR_NEW_LWP | THR_JOINABLE, 1), 0);
  ASSERT_TRUE(TalixTest::WaitUntil([&] { return sender.FailedSends() >= 1; }, 20s));
  std::this_thread::sleep_for(1s);  // ten of the sender's looks at the store
  // One attempt a period at most, however late this thread runs: the first
  // comes a period after the start.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_LE(sender.FailedSends(), std::uint64_t(elapsed / period));

  proxies->activate();
  TalixTest::tCall ping;
  EXPECT_TRUE(member.pings.Next(0, ping, 20s)) << "the next period's ping goes out";
  sender.Stop();
}

// Instance numbers a host announces only grow, whatever restarted its
// generation: a peer that copied the host at some number must see another one
// from a new, empty trader. The highest is kept in the store for the next
// process too.
TEST(PingInstance, ANewSenderStartsAboveEveryInstanceAnnounced) {
  const struct {
    const char* text;
    bool known;
    CORBA::LongLong announced, start;
  } cases[] = {
      {"100", false, 0, 142},     // nothing announced yet: the stored text + 42
      {"100", true, 500, 500},    // above what the text gives: from the announced one
      {"100", true, 142, 142},    // equal: the first cycle's step makes it new
      {"1000", true, 500, 1042},  // the text gives more: the text wins
      {"", true, -7, 42},
  };
  for (const auto& c : cases)
    EXPECT_EQ(StartingPingInstance(c.text, c.known, c.announced), c.start) << c.text;

  useLoopbackGroup(46419, "100");
  tRunningGeneration g;
  tRecordingMember member(g);
  CORBA::LongLong last = 0;
  // Two generations' senders in turn, the stored text unchanged.
  for (int generation = 0; generation < 2; ++generation) {
    CDiscoverySenderTask sender(*g.orb, "Discovery Sender", 200);
    const std::size_t seen = member.pings.Count();
    ASSERT_EQ(sender.activate(THR_NEW_LWP | THR_JOINABLE, 1), 0);
    TalixTest::tCall ping;
    ASSERT_TRUE(member.pings.Next(seen, ping, 10s));
    sender.Stop();
    std::this_thread::sleep_for(300ms);  // the last datagrams have arrived
    if (generation == 0) {
      EXPECT_EQ(ping.number, 143);
    } else {
      EXPECT_GT(ping.number, last) << "a new generation repeated an instance";
    }
    for (const auto& call : member.pings.Calls())
      last = std::max<CORBA::LongLong>(last, call.number);
  }
  // The number kept for the next process is at or above every one announced.
  const std::string stored = CKoRegistry().FindStringEntry(KoPrefKeys::kDiscoveryAnnouncedInstance);
  EXPECT_TRUE(InstanceCoveredBy(std::stoll(stored), last)) << stored << " for " << last;
}

// Properties of a test offer of host hostID.
CosTrading::PropertySeq offerOf(const char* hostID, const char* name) {
  CosTrading::PropertySeq props;
  props.length(2);
  props[0].name = CORBA::string_dup("Host_ID");
  props[0].value <<= hostID;
  props[1].name = CORBA::string_dup("User_Assigned_Name");
  props[1].value <<= name;
  return props;
}

// The pings of this host among those the member recorded.
std::vector<TalixTest::tCall> ownPings(tRecordingMember& member) {
  std::vector<TalixTest::tCall> own;
  for (const auto& call : member.pings.Calls())
    if (call.text == KoPorting::GetLocalHostUniqueID()) own.push_back(call);
  return own;
}

// A running generation with the service types registered, a member that
// records the group's pings, and a sender whose periodic pings are an hour
// apart: every ping it sends within a test is an extra one.
struct tAnnouncingGeneration {
  tRunningGeneration g;
  tRecordingMember member{g};
  CDiscoverySenderTask sender{*g.orb, "Discovery Sender", 3600 * 1000};

  tAnnouncingGeneration() {
    KoCORBAUtils::RegisterServiceTypes(g.orb->GetLookup(), g.orb->GetRegister());
    EXPECT_EQ(sender.activate(THR_NEW_LWP | THR_JOINABLE, 1), 0);
    EXPECT_TRUE(TalixTest::WaitUntil([&] { return sender.IsRunning(); }, 10s));
  }
  ~tAnnouncingGeneration() { sender.Stop(); }
};

// A change of the trader's offers made by any client, with the library or
// without it, is announced at once, as one ping with the next instance; the
// three writes of one library export (the offer, its Offer_ID stamp, the
// "Discovery/Instance" text) are one change.
TEST(PingSender, AnnouncesEachClientChangeOfTheTraderOnce) {
  useLoopbackGroup(46421);
  tAnnouncingGeneration announcing;
  tRunningGeneration& g = announcing.g;
  tRecordingMember& member = announcing.member;
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(member.pings.Count(), 0u);

  CosTrading::Register_ptr reg = g.orb->GetRegister();
  const std::string host = KoPorting::GetLocalHostUniqueID();
  CTradingServiceUtils library(g.orb->GetLookup(), reg);
  std::string rawId;
  const struct {
    const char* what;
    std::function<void()> change;
  } changes[] = {
      {"raw export",
       [&] {
         CORBA::String_var id =
             reg->_cxx_export(g.orb->GetLookup(), "Talix_Varos", offerOf(host.c_str(), "raw"));
         rawId = id.in();
       }},
      {"raw modify", [&] { reg->modify(rawId.c_str(), {}, offerOf(host.c_str(), "renamed")); }},
      {"raw withdrawal", [&] { reg->withdraw(rawId.c_str()); }},
      {"library export",
       [&] {
         CosTrading::PropertySeq props = offerOf(host.c_str(), "library");
         ASSERT_EQ(library.CreateEntry("Talix_Varos", g.orb->GetLookup(), props, true),
                   CTradingServiceUtils::kSuccess);
       }},
      // A store slow to take the library's durable text: the notice comes
      // well after the offer.
      {"library export with a late notice",
       [&] {
         CORBA::String_var id =
             reg->_cxx_export(g.orb->GetLookup(), "Talix_Varos", offerOf(host.c_str(), "late"));
         std::this_thread::sleep_for(200ms);
         CKoRegistry().AddStringEntry(KoPrefKeys::kDiscoveryInstance, "late");
       }},
      {"library withdrawal",
       [&] {
         ASSERT_EQ(library.RemoveAllEntries("Talix_Varos", "User_Assigned_Name == 'library'", true),
                   CTradingServiceUtils::kSuccess);
       }},
  };
  CORBA::LongLong last = 0;
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    const std::size_t seen = member.pings.Count();
    c.change();
    TalixTest::tCall ping;
    ASSERT_TRUE(member.pings.Next(seen, ping, 10s)) << "not announced";
    if (last != 0) {
      EXPECT_EQ(ping.number, last + 1);
    }
    last = ping.number;
    // Whatever else of the change comes late (the library's durable text) is
    // not a change of its own.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(member.pings.Count(), seen + 1);
  }
  announcing.sender.Stop();

  // A next process starts above every instance announced, though the text
  // that applications write did not change for the raw writes.
  const std::string stored = CKoRegistry().FindStringEntry(KoPrefKeys::kDiscoveryAnnouncedInstance);
  EXPECT_TRUE(InstanceCoveredBy(std::stoll(stored), last)) << stored << " for " << last;
}

// The engine's own writes to the trader, its copies of another host's offers,
// are not changes of this host: copying them announces nothing.
TEST(PingSender, TheEnginesCopiesAreNotAnnounced) {
  useLoopbackGroup(46422);
  tAnnouncingGeneration announcing;
  tRunningGeneration& g = announcing.g;
  tRecordingMember& member = announcing.member;

  // Another host, its trader served by this process, with offers to copy.
  CORBA::Object_var rootObj = g.orb->GetORB()->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(rootObj.in());
  TalixTest::CLocalTrader other(g.orb->GetORB(), root.in(),
                                KoCORBAUtils::kDiscoveryTraderOptionCount,
                                KoCORBAUtils::kDiscoveryTraderOptions);
  KoCORBAUtils::RegisterServiceTypes(other.Lookup(), other.Register());
  const char* const otherHost = "02-00-00-00-42-07";
  const int kOffers = 20;
  for (int i = 0; i < kOffers; ++i) {
    CORBA::String_var id =
        other.Register()->_cxx_export(other.Lookup(), i % 2 ? "Talix_Varos" : "Talix_Workstations",
                                      offerOf(otherHost, ("offer " + std::to_string(i)).c_str()));
  }
  g.orb->GetDiscoveryGroup()->Ping(otherHost, other.Lookup(), 7);
  CTradingServiceUtils local(g.orb->GetLookup(), g.orb->GetRegister());
  const std::string copiesOfOther = std::string("Host_ID == '") + otherHost + "'";
  auto copies = [&] {
    CORBA::ULong held = 0;
    for (const char* type : {"Talix_Varos", "Talix_Workstations"}) {
      CosTrading::OfferSeq_var offers;
      if (local.FindEntries(type, offers.out(), copiesOfOther.c_str()) ==
          CTradingServiceUtils::kSuccess)
        held += offers->length();
    }
    return held;
  };
  ASSERT_TRUE(TalixTest::WaitUntil([&] { return copies() == CORBA::ULong(kOffers); }, 20s))
      << "the other host was not copied";
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(ownPings(member).empty()) << ownPings(member).size() << " pings for copies";

  // The sender listens all the same: a change of this host is announced.
  CORBA::String_var id = g.orb->GetRegister()->_cxx_export(
      g.orb->GetLookup(), "Talix_Varos", offerOf(KoPorting::GetLocalHostUniqueID().c_str(), "own"));
  EXPECT_TRUE(TalixTest::WaitUntil([&] { return ownPings(member).size() == 1; }, 10s));
}

// A stream of client writes (an application exporting many offers at once)
// keeps within the allowance of extra pings, and its last change is
// announced.
TEST(PingSender, ABurstOfExportsKeepsWithinTheAllowance) {
  const int port = 46423;
  useLoopbackGroup(port);
  CGroupTap tap(port);
  tAnnouncingGeneration announcing;
  tRunningGeneration& g = announcing.g;

  CTradingServiceUtils library(g.orb->GetLookup(), g.orb->GetRegister());
  const std::string host = KoPorting::GetLocalHostUniqueID();
  const int kExports = 100;
  std::chrono::nanoseconds lastExport{};
  for (int i = 0; i < kExports; ++i) {
    CosTrading::PropertySeq props = offerOf(host.c_str(), ("burst " + std::to_string(i)).c_str());
    lastExport = std::chrono::system_clock::now().time_since_epoch();
    ASSERT_EQ(library.CreateEntry("Talix_Varos", g.orb->GetLookup(), props, true),
              CTradingServiceUtils::kSuccess);
  }
  std::this_thread::sleep_for(1500ms);
  const std::vector<std::chrono::nanoseconds> sent = tap.Times();
  ASSERT_FALSE(sent.empty());
  EXPECT_LE(mostInWindow(sent, 700ms), std::size_t(kMaxExtraPingsPerSecond))
      << sent.size() << " pings for " << kExports << " exports";
  EXPECT_GE(sent.back(), lastExport) << "the last export was not announced";
}

TEST(PingSender, StopCutsThePauseShort) {
  useLoopbackGroup(46403);
  tRunningGeneration g;
  CDiscoverySenderTask sender(*g.orb, "Discovery Sender", 3600 * 1000);
  ASSERT_EQ(sender.activate(THR_NEW_LWP | THR_JOINABLE, 1), 0);
  ASSERT_TRUE(TalixTest::WaitUntil([&] { return sender.IsRunning(); }, 10s));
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
