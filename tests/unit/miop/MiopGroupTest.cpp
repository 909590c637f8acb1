// Group references and the group adapter in one process, over real multicast
// on loopback. Each test has its own port (46000-46049), so tests run in parallel.
#include "CRB_KoORBSync.h"
#include "MiopTestSupport.h"
#include "support/LogEvents.h"
#include "support/OrbFixture.h"
#include "support/WaitUntil.h"

#include <Miop/MiopPacket.h>
#include <Miop/MiopTalix.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ace/Log_Msg.h>
#include <ace/Log_Msg_Backend.h>
#include <ace/Log_Record.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using MiopTest::CRecorder;
using MiopTest::TestUrl;

const auto kArrival = 5000ms;  // generous bound for a datagram to arrive on loopback
const auto kQuiet = 300ms;     // how long "nothing arrives" is watched

// Sends raw datagrams to a group on loopback, bypassing the MIOP layer.
class CRawSender {
 public:
  CRawSender(const char* group, int port) : mFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    in_addr lo{};
    inet_pton(AF_INET, "127.0.0.1", &lo);
    mOk = mFd >= 0 && ::setsockopt(mFd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo)) == 0;
    mTo.sin_family = AF_INET;
    mTo.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, group, &mTo.sin_addr);
  }
  ~CRawSender() {
    if (mFd >= 0) ::close(mFd);
  }
  CRawSender(const CRawSender&) = delete;
  CRawSender& operator=(const CRawSender&) = delete;
  bool ok() const { return mOk; }
  void Send(const void* data, std::size_t size) {
    ::sendto(mFd, data, size, 0, reinterpret_cast<const sockaddr*>(&mTo), sizeof(mTo));
  }

 private:
  int mFd;
  bool mOk = false;
  sockaddr_in mTo{};
};

class GroupTest : public TalixTest::COrbFixture {
 protected:
  void SetUp() override {
    COrbFixture::SetUp();
    root = TalixTest::ActiveRootPoa(orb);
    groupPoa = Miop::CreateGroupPoa(root, "DiscoveryPOA", PortableServer::POAManager::_nil(), true);
    manager = groupPoa->the_POAManager();
    manager->activate();
    adapter.reset(new Miop::CGroupAdapter(orb, MiopTest::LoopbackReceive()));
  }

  void TearDown() override {
    adapter->shutdown();
    COrbFixture::TearDown();
  }

  // Binds a recording Discovery servant to url; returns the servant.
  MiopTest::CRecordingDiscovery* BindDiscovery(const std::string& url, CRecorder& recorder) {
    Talix::Discovery_var group =
        Miop::ResolveGroup<Talix::Discovery>(orb, url.c_str(), MiopTest::LoopbackSend());
    PortableServer::ObjectId_var id = adapter->create_id_for_reference(group);
    auto* servant = new MiopTest::CRecordingDiscovery(orb, recorder);
    PortableServer::ServantBase_var owner = servant;
    adapter->activate_object_with_id(groupPoa, id.in(), servant);
    return servant;
  }

  Talix::Discovery_ptr Sender(const std::string& url) {
    return Miop::ResolveGroup<Talix::Discovery>(orb, url.c_str(), MiopTest::LoopbackSend());
  }

  // Waits (at most kArrival) until the adapter has read more datagrams than before.
  bool ReadPast(unsigned long long before) {
    return TalixTest::WaitUntil([&] { return adapter->stats().datagrams > before; }, kArrival,
                                10ms);
  }

  PortableServer::POA_var root;
  PortableServer::POA_var groupPoa;
  PortableServer::POAManager_var manager;
  std::unique_ptr<Miop::CGroupAdapter> adapter;
};

TEST_F(GroupTest, EveryDiscoveryOperationArrivesIntact) {
  const std::string url = TestUrl("TalixDiscovery", 1, 46001);
  CRecorder recorder;
  BindDiscovery(url, recorder);
  Talix::Discovery_var group = Sender(url);
  CosTrading::Lookup_var lookup = CosTrading::Lookup::_unchecked_narrow(
      CORBA::Object_var(orb->string_to_object("corbaloc::127.0.0.1:2809/Trader")));
  const CORBA::LongLong big = 0x123456789abLL;
  group->Ping("00-1c-42-aa-bb-cc", lookup, big);
  group->RebuildDatabase();
  group->ForceShutdown();
  group->GenericSimpleMethod(16, -1, "engine log on");
  const Talix::tGenericSendData data = MiopTest::BigData(100);
  group->GenericComplexMethod(data);

  const auto calls = recorder.WaitFor(5, kArrival);
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[0].operation, "Ping");
  EXPECT_EQ(calls[0].text, "00-1c-42-aa-bb-cc");
  EXPECT_EQ(calls[0].number, big);
  CORBA::String_var sentIor = orb->object_to_string(lookup);
  EXPECT_EQ(calls[0].lookupIor, sentIor.in());
  EXPECT_EQ(calls[1].operation, "RebuildDatabase");
  EXPECT_EQ(calls[2].operation, "ForceShutdown");
  EXPECT_EQ(calls[3].operation, "GenericSimpleMethod");
  EXPECT_EQ(calls[3].number, 16);
  EXPECT_EQ(calls[3].value, -1);
  EXPECT_EQ(calls[3].text, "engine log on");
  EXPECT_EQ(calls[4].operation, "GenericComplexMethod");
  EXPECT_TRUE(MiopTest::SameData(calls[4].data, data));
  // The adapter counts a delivery after the upcall returns: the last one may
  // still be on its way when the recorder has seen all five.
  const auto countedBy = std::chrono::steady_clock::now() + kArrival;
  while (adapter->stats().delivered < 5u && std::chrono::steady_clock::now() < countedBy)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(adapter->stats().delivered, 5u);
}

TEST_F(GroupTest, LoggerEventArrivesIntact) {
  const std::string url = TestUrl("TalixLogger", 2, 46002);
  CRecorder recorder;
  Talix::Logger_var group =
      Miop::ResolveGroup<Talix::Logger>(orb, url.c_str(), MiopTest::LoopbackSend());
  PortableServer::ObjectId_var id = adapter->create_id_for_reference(group);
  PortableServer::ServantBase_var servant = new MiopTest::CRecordingLogger(recorder);
  adapter->activate_object_with_id(groupPoa, id.in(), servant.in());

  const Talix::tLogEvent event = TalixTest::MakeLogEvent(
      {12, 340, 4, 0xff0000, "Tue Dec 15 02:30:00 2026", "studio-a", "Discovery", "TalixDiscovery",
       "Discovery_Main", "DiscoveryORB.cpp", std::string(3000, 'x')});  // several packets
  group->LogMessage(event);

  const auto calls = recorder.WaitFor(1, kArrival);
  ASSERT_EQ(calls.size(), 1u);
  const Talix::tLogEvent& got = calls[0].event;
  EXPECT_EQ(got.mThreadID, 12);
  EXPECT_EQ(got.mLine, 340);
  EXPECT_EQ(got.mSeverity, 4);
  EXPECT_EQ(got.mColor, 0xff0000);
  EXPECT_STREQ(got.mTime.in(), "Tue Dec 15 02:30:00 2026");
  EXPECT_STREQ(got.mHost.in(), "studio-a");
  EXPECT_STREQ(got.mComponent.in(), "Discovery");
  EXPECT_STREQ(got.mModule.in(), "TalixDiscovery");
  EXPECT_STREQ(got.mThread.in(), "Discovery_Main");
  EXPECT_STREQ(got.mFile.in(), "DiscoveryORB.cpp");
  EXPECT_EQ(std::string(got.mText.in()), std::string(3000, 'x'));
}

TEST_F(GroupTest, LargeMessageIsSplitAndReassembled) {
  const std::string url = TestUrl("TalixDiscovery", 3, 46003);
  CRecorder recorder;
  BindDiscovery(url, recorder);
  Talix::Discovery_var group = Sender(url);
  const Talix::tGenericSendData data = MiopTest::BigData(60000);  // about 45 packets
  group->GenericComplexMethod(data);
  const auto calls = recorder.WaitFor(1, kArrival);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(MiopTest::SameData(calls[0].data, data));
  EXPECT_GT(adapter->stats().datagrams, 40u);
}

TEST_F(GroupTest, HoldingPoaManagerHoldsRequestsUntilActivated) {
  const std::string url = TestUrl("TalixDiscovery", 4, 46004);
  CRecorder recorder;
  BindDiscovery(url, recorder);
  manager->hold_requests(false);
  Talix::Discovery_var group = Sender(url);
  // The one-way call returns although the servant cannot run yet.
  group->Ping("held", CosTrading::Lookup::_nil(), 1);
  EXPECT_TRUE(recorder.WaitFor(1, kQuiet).empty());
  manager->activate();
  const auto calls = recorder.WaitFor(1, kArrival);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, "held");
}

// An ORB must not unpack requests while it shuts down: stop_delivery waits
// for the upcall under way, and nothing is delivered after it.
TEST_F(GroupTest, StopDeliveryWaitsForTheRunningUpcallAndDeliversNothingAfter) {
  const std::string url = TestUrl("TalixDiscovery", 15, 46015);
  CRecorder recorder;
  auto* servant = BindDiscovery(url, recorder);
  std::mutex lock;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  servant->onCall = [&] {
    std::unique_lock<std::mutex> guard(lock);
    entered = true;
    changed.notify_all();
    changed.wait(guard, [&] { return released; });
  };
  Talix::Discovery_var group = Sender(url);
  group->Ping("first", CosTrading::Lookup::_nil(), 1);
  {
    std::unique_lock<std::mutex> guard(lock);
    ASSERT_TRUE(changed.wait_for(guard, kArrival, [&] { return entered; }));
  }
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    adapter->stop_delivery();
    stopped = true;
  });
  std::this_thread::sleep_for(kQuiet);
  EXPECT_FALSE(stopped) << "returned while an upcall was running";
  {
    std::lock_guard<std::mutex> guard(lock);
    released = true;
  }
  changed.notify_all();
  stopper.join();
  EXPECT_TRUE(stopped);

  const auto readBefore = adapter->stats().datagrams;
  group->Ping("after", CosTrading::Lookup::_nil(), 2);
  EXPECT_TRUE(ReadPast(readBefore)) << "the datagram never arrived";
  const auto calls = recorder.WaitFor(2, kQuiet);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, "first");
}

// Called from its own upcall (a ForceShutdown that ends the ORB), it returns
// at once and that upcall is the last.
TEST_F(GroupTest, StopDeliveryFromAnUpcallReturnsAndEndsDeliveries) {
  const std::string url = TestUrl("TalixDiscovery", 16, 46016);
  CRecorder recorder;
  auto* servant = BindDiscovery(url, recorder);
  servant->onCall = [&] { adapter->stop_delivery(); };
  Talix::Discovery_var group = Sender(url);
  group->ForceShutdown();
  group->Ping("after", CosTrading::Lookup::_nil(), 1);
  const auto calls = recorder.WaitFor(2, kQuiet);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].operation, "ForceShutdown");
  EXPECT_EQ(adapter->stats().delivered, 1u);
}

// An upcall that came another way (a direct call to the same single-threaded
// POA) holds up a group delivery waiting for that POA: it stops deliveries
// without waiting for it, and later requests are dropped.
TEST_F(GroupTest, StopDeliveryWithoutWaitingFromADirectUpcallOfTheSamePoa) {
  const std::string url = TestUrl("TalixDiscovery", 17, 46017);
  CRecorder recorder;
  auto* servant = BindDiscovery(url, recorder);
  Talix::Discovery_var group = Sender(url);
  std::atomic<bool> first{true};
  std::atomic<bool> stopped{false};
  servant->onCall = [&] {
    if (!first.exchange(false)) return;
    const auto before = adapter->stats().datagrams;
    group->Ping("held by the direct call", CosTrading::Lookup::_nil(), 1);
    ReadPast(before);
    std::this_thread::sleep_for(kQuiet);  // the receiver now waits for the POA
    adapter->stop_delivery(Miop::CGroupAdapter::tDeliveryWait::kDropLaterOnly);
    stopped = true;
  };
  PortableServer::ObjectId_var id = groupPoa->servant_to_id(servant);
  CORBA::Object_var direct = groupPoa->id_to_reference(id.in());
  Talix::Discovery_var directRef = Talix::Discovery::_narrow(direct);
  std::thread caller([&] { directRef->RebuildDatabase(); });
  if (!TalixTest::WaitUntil([&] { return stopped.load(); }, 10s)) {
    ADD_FAILURE() << "stop_delivery waited for a delivery held up by its caller";
    std::fflush(nullptr);
    _exit(1);  // the upcall and the receiver wait for each other for good
  }
  caller.join();
  group->Ping("after", CosTrading::Lookup::_nil(), 2);
  // The held delivery was under way and ends; the later one is dropped.
  const auto calls = recorder.WaitFor(3, kQuiet + kQuiet);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, "RebuildDatabase");
  EXPECT_EQ(calls[1].text, "held by the direct call");
}

TEST_F(GroupTest, SingleThreadPoaSerialisesGroupAndDirectUpcalls) {
  const std::string url = TestUrl("TalixDiscovery", 5, 46005);
  CRecorder recorder;
  auto* servant = BindDiscovery(url, recorder);
  std::atomic<int> inside{0};
  std::atomic<int> overlap{0};
  servant->onCall = [&] {
    if (inside.fetch_add(1) != 0) ++overlap;
    std::this_thread::sleep_for(5ms);
    inside.fetch_sub(1);
  };
  // Direct calls on the servant's own reference, from another thread, race the
  // multicast deliveries; the POA must never run two upcalls at once.
  PortableServer::ObjectId_var id = groupPoa->servant_to_id(servant);
  CORBA::Object_var direct = groupPoa->id_to_reference(id.in());
  Talix::Discovery_var directRef = Talix::Discovery::_narrow(direct);
  Talix::Discovery_var group = Sender(url);
  std::thread other([&] {
    for (int i = 0; i < 20; ++i) directRef->RebuildDatabase();
  });
  for (int i = 0; i < 20; ++i) group->ForceShutdown();
  other.join();
  EXPECT_EQ(recorder.WaitFor(40, kArrival).size(), 40u);
  EXPECT_EQ(overlap.load(), 0);
}

TEST_F(GroupTest, TwoWayCallOnGroupReferenceIsRefusedAndSendsNothing) {
  const std::string url = TestUrl("TalixDiscovery", 6, 46006);
  CRecorder recorder;
  BindDiscovery(url, recorder);
  Talix::Discovery_var group = Sender(url);
  EXPECT_THROW(group->_non_existent(), CORBA::NO_IMPLEMENT);
  EXPECT_TRUE(recorder.WaitFor(1, kQuiet).empty());
  EXPECT_EQ(adapter->stats().datagrams, 0u);
}

TEST_F(GroupTest, EveryServantOfTheGroupGetsTheRequestAndOtherGroupsNone) {
  const std::string url = TestUrl("TalixDiscovery", 7, 46007);
  CRecorder first, second, otherDomain, otherVersion;
  BindDiscovery(url, first);
  BindDiscovery(url, second);
  BindDiscovery(TestUrl("OtherDomain", 7, 46007), otherDomain);
  BindDiscovery(TestUrl("TalixDiscovery", 7, 46007, "-2"), otherVersion);
  Talix::Discovery_var group = Sender(url);
  group->RebuildDatabase();
  EXPECT_EQ(first.WaitFor(1, kArrival).size(), 1u);
  EXPECT_EQ(second.WaitFor(1, kArrival).size(), 1u);
  EXPECT_TRUE(otherDomain.WaitFor(1, kQuiet).empty());
  EXPECT_TRUE(otherVersion.Calls().empty());
}

TEST_F(GroupTest, OneWayReturnsWithoutAnyReceiver) {
  // Nobody joined this group: every call still returns, and nothing is raised.
  Talix::Discovery_var group = Sender(TestUrl("TalixDiscovery", 8, 46008));
  for (int i = 0; i < 100; ++i)
    EXPECT_NO_THROW(group->Ping("nobody", CosTrading::Lookup::_nil(), i));
}

TEST_F(GroupTest, ResolveRefusesBadUrlAndBadOptions) {
  EXPECT_THROW(Miop::ResolveGroup<Talix::Discovery>(orb, "corbaloc:iiop:1.2@host:1/x"),
               CORBA::BAD_PARAM);
  Miop::tSendOptions options;
  options.ttl = 300;
  EXPECT_THROW(Miop::ResolveGroup<Talix::Logger>(orb, TestUrl("L", 9, 46009).c_str(), options),
               CORBA::BAD_PARAM);
  // An address that is not ours cannot be the outgoing interface.
  options = Miop::tSendOptions();
  options.interfaceAddress = "192.0.2.1";
  EXPECT_THROW(Miop::ResolveGroup<Talix::Logger>(orb, TestUrl("L", 9, 46009).c_str(), options),
               CORBA::TRANSIENT);
  // Something that is no group reference cannot be bound.
  CRecorder unused;
  PortableServer::ServantBase_var servant = new MiopTest::CRecordingLogger(unused);
  CORBA::Object_var plain = root->servant_to_reference(servant.in());
  EXPECT_THROW(PortableServer::ObjectId_var(adapter->create_id_for_reference(plain)),
               CORBA::BAD_PARAM);
}

// Raw datagrams of every malformed kind, then one valid request: the receiver
// drops the junk and still delivers.
TEST_F(GroupTest, MalformedDatagramsAreDroppedAndTheNextRequestArrives) {
  const std::string url = TestUrl("TalixDiscovery", 10, 46010);
  CRecorder recorder;
  BindDiscovery(url, recorder);

  CRawSender raw("239.255.0.10", 46010);
  ASSERT_TRUE(raw.ok());
  auto send = [&](const std::vector<std::uint8_t>& d) { raw.Send(d.data(), d.size()); };
  std::vector<std::uint8_t> good(48, 0);
  const std::uint8_t header[] = {'M', 'I', 'O', 'P', 0x10, 0x03, 16, 0, 0, 0,
                                 0,   0,   1,   0,   0,    0,    12, 0, 0, 0};
  std::copy(std::begin(header), std::end(header), good.begin());
  std::vector<std::vector<std::uint8_t>> junk;
  junk.push_back({});                                                 // empty
  junk.push_back({'M', 'I', 'O'});                                    // short
  junk.push_back(good), junk.back()[0] = 'X';                         // magic
  junk.push_back(good), junk.back()[4] = 0x11;                        // version
  junk.push_back(good), junk.back()[6] = 200;                         // length
  junk.push_back(good), junk.back()[12] = 0, junk.back()[15] = 0x7f;  // huge count
  junk.push_back(good), junk.back()[16] = 0xff;                       // id length
  junk.push_back(good);                                               // payload is no GIOP
  {
    // A GIOP request whose length field disagrees, in the other byte order.
    std::vector<std::uint8_t> bad = good;
    bad[5] = 0x02;  // big endian header
    bad[6] = 0, bad[7] = 16;
    bad[12] = 0, bad[15] = 1;
    bad[16] = 0, bad[19] = 12;
    const std::uint8_t giop[] = {'G', 'I', 'O', 'P', 1, 2, 1, 0, 0xff, 0xff, 0, 0};
    std::copy(std::begin(giop), std::end(giop), bad.begin() + 32);
    junk.push_back(bad);
  }
  for (const auto& d : junk) send(d);

  Talix::Discovery_var group = Sender(url);
  group->Ping("after junk", CosTrading::Lookup::_nil(), 7);
  const auto calls = recorder.WaitFor(1, kArrival);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].text, "after junk");
  std::this_thread::sleep_for(50ms);  // the counter follows the upcall
  const Miop::tReceiveStats stats = adapter->stats();
  EXPECT_GE(stats.malformedPackets, 6u);
  EXPECT_GE(stats.undeliverable, 2u);
  EXPECT_EQ(stats.delivered, 1u);
}

// Octets waiting in the receive queues of the UDP sockets bound to port
// (/proc/net/udp); 0 once their readers have taken everything.
std::size_t udpBacklog(int port) {
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);  // the column titles
  std::size_t total = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto portAt = local.find(':');
    const auto rxAt = queues.find(':');
    if (portAt == std::string::npos || rxAt == std::string::npos) continue;
    if (std::stoul(local.substr(portAt + 1), nullptr, 16) != unsigned(port)) continue;
    total += std::stoul(queues.substr(rxAt + 1), nullptr, 16);
  }
  return total;
}

TEST_F(GroupTest, DiscoveryGroupTakesNoRequestOverItsLimit) {
  const std::string url = TestUrl("TalixDiscovery", 13, 46013);
  CRecorder recorder;
  BindDiscovery(url, recorder);
  Talix::Discovery_var group = Sender(url);
  const std::string huge(200 * 1024, 'h');
  const std::string over(Miop::kDiscoveryMaxMessageBytes, 'o');
  group->Ping(huge.c_str(), CosTrading::Lookup::_nil(), 1);
  group->Ping(over.c_str(), CosTrading::Lookup::_nil(), 2);
  // The oversized messages fill much of the socket's receive buffer: the
  // in-limit ones follow once the receiver has read them, so that none is
  // lost to a full buffer on a busy machine.
  ASSERT_TRUE(TalixTest::WaitUntil([] { return udpBacklog(46013) == 0; }, 10s));
  group->GenericComplexMethod(MiopTest::BigData(60000));  // within the limit
  group->Ping("small", CosTrading::Lookup::_nil(), 3);
  const auto calls = recorder.WaitFor(2, kArrival);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, "GenericComplexMethod");
  EXPECT_EQ(calls[1].text, "small");
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(recorder.Calls().size(), 2u);
  EXPECT_GE(adapter->stats().droppedMessages, 2u);
}

// Collects the framework log lines of every thread that name a MIOP drop.
class CDropLines : public ACE_Log_Msg_Backend {
 public:
  CDropLines() {
    mPrevious = ACE_Log_Msg::msg_backend(this);
    ACE_Log_Msg::instance()->set_flags(ACE_Log_Msg::CUSTOM);
  }
  ~CDropLines() override {
    ACE_Log_Msg::instance()->clr_flags(ACE_Log_Msg::CUSTOM);
    ACE_Log_Msg::msg_backend(mPrevious);
  }
  int open(const ACE_TCHAR*) override { return 0; }
  int reset() override { return 0; }
  int close() override { return 0; }
  ssize_t log(ACE_Log_Record& record) override {
    const std::string text = record.msg_data();
    std::lock_guard<std::mutex> guard(mLock);
    if (text.find("MIOP: dropped") != std::string::npos) mLines.push_back(text);
    return 0;
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> guard(mLock);
    return mLines;
  }

 private:
  ACE_Log_Msg_Backend* mPrevious = nullptr;
  std::mutex mLock;
  std::vector<std::string> mLines;
};

TEST_F(GroupTest, AFloodOfGarbageWritesACountNotALineEach) {
  const std::string url = TestUrl("TalixDiscovery", 14, 46014);
  CRecorder recorder;
  BindDiscovery(url, recorder);
  CDropLines lines;

  CRawSender raw("239.255.0.14", 46014);
  ASSERT_TRUE(raw.ok());
  const char junk[] = "not a MIOP packet";
  const int kFlood = 500;
  for (int i = 0; i < kFlood; ++i) {
    raw.Send(junk, sizeof junk);
    if (i % 50 == 49) std::this_thread::sleep_for(5ms);  // within the socket's buffer
  }
  Talix::Discovery_var group = Sender(url);
  group->Ping("after the flood", CosTrading::Lookup::_nil(), 1);
  ASSERT_EQ(recorder.WaitFor(1, kArrival).size(), 1u);

  EXPECT_GE(adapter->stats().malformedPackets, 100u);
  const auto seen = lines.Lines();
  ASSERT_FALSE(seen.empty()) << "the first drop is reported";
  EXPECT_LE(seen.size(), 2u) << "one line per interval, with the count";
}

TEST_F(GroupTest, SyncProbeNamesTheDiscoveryPoaAndAnswers) {
  CRB_KoORBSync* probe = new CRB_KoORBSync(groupPoa);
  PortableServer::ServantBase_var owner = probe;
  PortableServer::POA_var own = probe->_default_POA();
  CORBA::String_var name = own->the_name();
  EXPECT_STREQ(name.in(), "DiscoveryPOA");
  PortableServer::ObjectId_var id = PortableServer::string_to_ObjectId("sync");
  groupPoa->activate_object_with_id(id.in(), probe);
  CORBA::Object_var obj = groupPoa->id_to_reference(id.in());
  KoSync::KoORBSync_var ref = KoSync::KoORBSync::_narrow(obj);
  EXPECT_NO_THROW(ref->Sync());
}

}  // namespace

// The upcall learns who sent the datagram and the request's service contexts,
// and only while the adapter delivers: a direct call and a later call on
// another thread see none.
TEST_F(GroupTest, UpcallSeesTheSenderAndTheServiceContextsOnlyWhileDelivering) {
  const std::string url = TestUrl("TalixDiscovery", 18, 46018);
  CRecorder recorder;
  MiopTest::CRecordingDiscovery* servant = BindDiscovery(url, recorder);
  // A request from another ORB that adds a context of its own after the code sets.
  const Miop::tServiceContext mark{0x544C5801, {0, 1, 2, 3, 4}};
  std::string seenMark;  // written by the upcalls, read after they were recorded
  servant->onCall = [&] {
    const Miop::tUpcallContext* upcall = Miop::CurrentUpcall();
    if (!upcall) return;
    if (const Miop::tServiceContext* found = upcall->FindServiceContext(mark.id))
      seenMark.assign(found->data.begin(), found->data.end());
  };

  Talix::Discovery_var group = Sender(url);
  group->GenericSimpleMethod(16, 0, "through the group");

  Miop::CRequestWriter writer(Miop::ParseGroupUrl(url.c_str()), "GenericSimpleMethod", 9, {mark});
  CORBA::Long command = 16, value = 0;
  command >>= writer.body();
  value >>= writer.body();
  writer.body().marshalString("with a mark");
  const std::vector<std::uint8_t> message = writer.Finish();
  CRawSender raw("239.255.0.18", 46018);
  ASSERT_TRUE(raw.ok());
  for (const auto& d :
       Miop::FragmentMessage(message.data(), message.size(), Miop::NextUniqueId(), 1500))
    raw.Send(d.data(), d.size());

  const auto calls = recorder.WaitFor(2, kArrival);
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) EXPECT_EQ(call.source, "127.0.0.1") << call.text;
  const auto& marked = calls[0].text == "with a mark" ? calls[0] : calls[1];
  const auto& plain = calls[0].text == "with a mark" ? calls[1] : calls[0];
  EXPECT_EQ(plain.contextIds, (std::vector<unsigned long>{1}));
  EXPECT_EQ(marked.contextIds, (std::vector<unsigned long>{1, mark.id}));
  EXPECT_EQ(seenMark, std::string("\0\1\2\3\4", 5));

  // A direct call on the servant's reference: no group, no context.
  servant->onCall = nullptr;
  PortableServer::ObjectId_var id = groupPoa->servant_to_id(servant);
  CORBA::Object_var direct = groupPoa->id_to_reference(id.in());
  Talix::Discovery_var discovery = Talix::Discovery::_narrow(direct);
  discovery->GenericSimpleMethod(16, 0, "direct");
  const auto all = recorder.WaitFor(3, kArrival);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].source, "");
  EXPECT_EQ(Miop::CurrentUpcall(), nullptr);

  // A scope made by hand stands for the adapter, and ends with its scope.
  const Miop::tUpcallContext made = Miop::MakeUpcallContext("10.77.0.9", 4242);
  {
    Miop::CUpcallScope scope(made);
    ASSERT_NE(Miop::CurrentUpcall(), nullptr);
    EXPECT_EQ(Miop::CurrentUpcall()->sourceAddress, "10.77.0.9");
    EXPECT_EQ(Miop::CurrentUpcall()->FindServiceContext(1), nullptr);
  }
  EXPECT_EQ(Miop::CurrentUpcall(), nullptr);
}
