// MIOP between processes over real multicast on loopback: this process sends,
// miop_peer receives and prints what arrived. Ports 46050-46099, one per test.
#include "MiopTestSupport.h"
#include "support/CChildProcess.h"
#include "support/CForkedChild.h"
#include "support/LogEvents.h"
#include "support/OrbFixture.h"

#include <Miop/GiopRequest.h>
#include <Miop/MiopPacket.h>
#include <Miop/MiopTalix.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <KoSync.hh>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;
using MiopTest::TestUrl;

const auto kArrival = 5000ms;  // generous bound for a line from the peer
const auto kQuiet = 400ms;     // how long "nothing arrives" is watched

const auto kPeerStopGrace = 1000ms;  // for the peer to quit at the end of its input

// One miop_peer process with pipes to its stdin and stdout; stopped and reaped
// by the destructor.
class CPeer {
 public:
  // program: miop_peer unless named (looked up in PATH); mergeStderr: its
  // stderr goes to the same pipe as its stdout.
  explicit CPeer(std::vector<std::string> args, const char* program = MIOP_PEER_PATH,
                 bool mergeStderr = false)
      : mChild(program, args, options(mergeStderr)) {}

  void Send(const std::string& command) { ASSERT_TRUE(mChild.WriteLine(command)); }

  bool Started() const { return mChild.Pid() > 0; }
  // The destructor sends SIGTERM instead of waiting for the end of input to work.
  void KillAtOnce() { mChild.SetStop(SIGTERM, kPeerStopGrace); }

  // The next line from the peer, or "" after timeout.
  std::string Line(std::chrono::milliseconds timeout) {
    return mChild.ReadLine(timeout).value_or("");
  }

  // Reads up to "READY"; returns the probe's IOR.
  std::string WaitReady() {
    std::string ior;
    for (std::string l = Line(kArrival); !l.empty(); l = Line(kArrival)) {
      if (l.rfind("IOR ", 0) == 0) ior = l.substr(4);
      if (l == "READY") return ior;
    }
    ADD_FAILURE() << "peer never became ready";
    return ior;
  }

 private:
  static TalixTest::tChildOptions options(bool mergeStderr) {
    TalixTest::tChildOptions o;
    o.in = TalixTest::tStreamMode::kPipe;
    o.err = mergeStderr ? TalixTest::tStreamMode::kMerge : TalixTest::tStreamMode::kInherit;
    o.searchPath = true;
    o.defaultSignals = false;
    o.stopGrace = kPeerStopGrace;  // end of input: the peer quits
    return o;
  }

  TalixTest::CChildProcess mChild;
};

class AcrossProcesses : public TalixTest::COrbFixture {
 protected:
  Talix::Discovery_ptr Sender(const std::string& url) {
    return Miop::ResolveGroup<Talix::Discovery>(orb, url.c_str(), MiopTest::LoopbackSend());
  }
};

TEST_F(AcrossProcesses, EveryOperationOfBothInterfacesArrivesWithItsArguments) {
  const std::string discoveryUrl = TestUrl("TalixDiscovery", 50, 46050);
  const std::string loggerUrl = TestUrl("TalixLogger", 51, 46051);
  CPeer peer({"--discovery", discoveryUrl, "--logger", loggerUrl});
  peer.WaitReady();

  Talix::Discovery_var discovery = Sender(discoveryUrl);
  Talix::Logger_var logger =
      Miop::ResolveGroup<Talix::Logger>(orb, loggerUrl.c_str(), MiopTest::LoopbackSend());
  CORBA::Object_var obj = orb->string_to_object("corbaloc::127.0.0.1:46099/TradingService");
  CosTrading::Lookup_var lookup = CosTrading::Lookup::_unchecked_narrow(obj);
  const CORBA::LongLong instance = (1LL << 40) + 5;  // needs more than 32 bits
  const Talix::tGenericSendData data = MiopTest::BigData(1000);
  const Talix::tLogEvent event = TalixTest::MakeLogEvent(
      {-3, 77, 6, 0x00ff00, "Tue Dec 15 02:40:00 2026", "studio-b", "ACE Logger", "TalixDiscovery",
       "Discovery_Sender", "DiscoverySenderTask.cpp", "ping sent"});

  discovery->Ping("00-1c-42-aa-bb-cc", lookup, instance);
  discovery->RebuildDatabase();
  discovery->ForceShutdown();
  discovery->GenericSimpleMethod(16, 1, "detailed logging");
  discovery->GenericComplexMethod(data);
  logger->LogMessage(event);

  CORBA::String_var ior = orb->object_to_string(lookup);
  const std::string expected[] = {
      "Ping 00-1c-42-aa-bb-cc " + std::to_string(instance) + " " + ior.in(),
      "RebuildDatabase",
      "ForceShutdown",
      "GenericSimpleMethod 16 1 detailed logging",
      "GenericComplexMethod " + MiopTest::DigestOf(data),
      "LogMessage " + MiopTest::DigestOf(event),
  };
  for (const auto& line : expected) EXPECT_EQ(peer.Line(kArrival), line);
}

TEST_F(AcrossProcesses, SeveralProcessesOfOneHostJoinTheSameGroup) {
  const std::string url = TestUrl("TalixDiscovery", 52, 46052);
  CPeer first({"--discovery", url});
  CPeer second({"--discovery", url});
  first.WaitReady();
  second.WaitReady();
  Talix::Discovery_var group = Sender(url);
  group->Ping("aa-bb-cc-dd-ee-ff", CosTrading::Lookup::_nil(), -1);
  EXPECT_EQ(first.Line(kArrival), "Ping aa-bb-cc-dd-ee-ff -1 -");
  EXPECT_EQ(second.Line(kArrival), "Ping aa-bb-cc-dd-ee-ff -1 -");
}

TEST_F(AcrossProcesses, LargeComplexMethodNeedsSeveralPacketsAndArrivesWhole) {
  const std::string url = TestUrl("TalixDiscovery", 53, 46053);
  CPeer peer({"--discovery", url});
  peer.WaitReady();
  Talix::Discovery_var group = Sender(url);
  const Talix::tGenericSendData data = MiopTest::BigData(60000);  // about 45 packets
  group->GenericComplexMethod(data);
  EXPECT_EQ(peer.Line(kArrival), "GenericComplexMethod " + MiopTest::DigestOf(data));
}

// Packets sent by hand: reversed order reassembles; a message with a lost
// packet is dropped after its bound, and the next message still arrives.
TEST_F(AcrossProcesses, OutOfOrderPacketsReassembleAndLostPacketsDropTheMessage) {
  const std::string url = TestUrl("TalixDiscovery", 54, 46054);
  CPeer peer({"--discovery", url});
  peer.WaitReady();
  const Miop::tGroupUrl group = Miop::ParseGroupUrl(url.c_str());
  auto message = [&](const char* text) {
    Miop::CRequestWriter w(group, "GenericSimpleMethod", 1);
    CORBA::Long command = 1, value = 2;
    command >>= w.body();
    value >>= w.body();
    w.body().marshalString(text);
    const auto giop = w.Finish();
    return Miop::FragmentMessage(giop.data(), giop.size(), Miop::NextUniqueId(), 100);
  };
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  in_addr lo{};
  inet_pton(AF_INET, "127.0.0.1", &lo);
  ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &lo, sizeof(lo));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(group.port);
  inet_pton(AF_INET, group.address.c_str(), &to.sin_addr);
  auto send = [&](const std::vector<std::uint8_t>& d) {
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  };

  const std::string longText(600, 'r');
  auto reversed = message(longText.c_str());
  ASSERT_GT(reversed.size(), 3u);
  for (auto it = reversed.rbegin(); it != reversed.rend(); ++it) send(*it);
  EXPECT_EQ(peer.Line(kArrival), "GenericSimpleMethod 1 2 " + longText);

  auto lossy = message(std::string(600, 'l').c_str());
  for (std::size_t i = 0; i < lossy.size(); ++i)
    if (i != 2) send(lossy[i]);
  EXPECT_EQ(peer.Line(kQuiet), "");
  std::this_thread::sleep_for(1200ms);  // past the bound for incomplete messages
  peer.Send("stats");
  const std::string stats = peer.Line(kArrival);
  ASSERT_EQ(stats.rfind("STATS ", 0), 0u) << stats;
  unsigned long long datagrams, malformed, dropped, delivered;
  ASSERT_EQ(std::sscanf(stats.c_str(), "STATS %llu %llu %llu %llu", &datagrams, &malformed,
                        &dropped, &delivered),
            4);
  EXPECT_EQ(dropped, 1u);
  EXPECT_EQ(delivered, 1u);
  // A late packet of the forgotten message does not resurrect it.
  send(lossy[2]);
  auto after = message("after the loss");
  for (const auto& d : after) send(d);
  EXPECT_EQ(peer.Line(kArrival), "GenericSimpleMethod 1 2 after the loss");
  ::close(fd);
}

TEST_F(AcrossProcesses, SyncCompletesOnlyAfterTheProbeReplies) {
  CPeer peer({"--hold"});
  const std::string ior = peer.WaitReady();
  CORBA::Object_var obj = orb->string_to_object(ior.c_str());
  KoSync::KoORBSync_var probe = KoSync::KoORBSync::_narrow(obj);
  ASSERT_FALSE(CORBA::is_nil(probe));
  // While the probe's POA holds requests no reply comes, so Sync cannot return.
  omniORB::setClientCallTimeout(probe, 500);
  EXPECT_THROW(probe->Sync(), CORBA::TIMEOUT);
  peer.Send("activate");
  omniORB::setClientCallTimeout(probe, 5000);
  EXPECT_NO_THROW(probe->Sync());
}

// A standard protocol analyser sees MIOP packets whose GIOP Request names the
// operation, for a single-packet and for a split message.
TEST_F(AcrossProcesses, ProtocolAnalyserDecodesMiopCarryingGiop) {
  if (std::system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tshark";
  const std::string url = TestUrl("TalixDiscovery", 56, 46056);
  CPeer tshark({"-i", "lo",
                "-l", "-n",
                "-f", "udp port 46056",
                "-c", "4",
                "-a", "duration:60",
                "-T", "fields",
                "-E", "separator=,",
                "-e", "miop.magic",
                "-e", "miop.packet_number",
                "-e", "miop.number_of_packets",
                "-e", "giop.request_op"},
               "tshark", true);
  ASSERT_TRUE(tshark.Started());
  tshark.KillAtOnce();
  bool capturing = false;
  for (std::string l = tshark.Line(30000ms); !l.empty() && !capturing; l = tshark.Line(30000ms))
    capturing = l.find("Capturing on") != std::string::npos;
  ASSERT_TRUE(capturing) << "tshark did not start capturing";
  std::this_thread::sleep_for(500ms);

  Talix::Discovery_var group = Sender(url);
  group->Ping("00-1c-42-aa-bb-cc", CosTrading::Lookup::_nil(), 1);
  group->GenericComplexMethod(MiopTest::BigData(2000));  // three packets
  std::vector<std::string> lines;
  for (std::string l = tshark.Line(20000ms); !l.empty(); l = tshark.Line(20000ms)) {
    if (l.rfind("MIOP,", 0) == 0) lines.push_back(l);
    if (lines.size() == 4) break;
  }
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "MIOP,0,1,Ping");
  EXPECT_EQ(lines[1], "MIOP,0,3,GenericComplexMethod");
  EXPECT_EQ(lines[2], "MIOP,1,3,");
  EXPECT_EQ(lines[3], "MIOP,2,3,");
}

// In a network namespace without routes the kernel refuses the datagram; the
// caller of the one-way operation sees CORBA::TRANSIENT.
TEST(RefusedSend, KernelRefusalRaisesTransient) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  TalixTest::CForkedChild child([](int) {
    if (::unshare(CLONE_NEWNET) != 0) return 3;
    int argc = 0;
    CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr, "omniORB4");
    int result = 1;
    Talix::Discovery_var group;
    try {
      group =
          Miop::ResolveGroup<Talix::Discovery>(orb, TestUrl("TalixDiscovery", 55, 46055).c_str());
    } catch (...) {
      return 4;
    }
    try {
      group->Ping("x", CosTrading::Lookup::_nil(), 1);
    } catch (const CORBA::TRANSIENT&) {
      result = 0;
    } catch (...) {
      result = 2;
    }
    orb->destroy();
    return result;
  });
  const int status = child.Wait();
  if (status == 3) GTEST_SKIP() << "no network namespaces here";
  EXPECT_EQ(status, 0)
      << "1: the send succeeded, 2: another exception, 4: resolve failed, 125: an exception";
}

}  // namespace
