// talix-relay's decisions, fed real MIOP datagrams built by the MIOP layer:
// which requests leave for the peers (as received), which peer requests are
// multicast (marked, still well formed for every receiver), and what is
// dropped and counted. And its command line.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <Miop/GiopRequest.h>
#include <Miop/MiopPacket.h>
#include <Miop/MiopTalix.h>
#include <Miop/RelayMark.h>

#include <functional>
#include <string>
#include <vector>

#include "CRelayCore.h"
#include "CSenderRates.h"
#include "RelayOptions.h"

namespace {

using TalixRelay::CRelayCore;
using TalixRelay::tDropReason;
using tDatagrams = CRelayCore::tDatagrams;

// CRequest's default URL and makeRelay's group are both parsed from this one string, so a request
// built without a URL belongs to the group the relay serves.
const std::string kGroupUrl = std::string(Miop::kDiscoveryGroupUrlPrefix) + "224.1.239.2:4242";

// The structure starts zeroed and the port is put into network byte order, as the socket types
// require. ip has to be a dotted IPv4 literal, because inet_pton resolves no names.
sockaddr_in address(const char* ip, unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

const sockaddr_in kHost = address("10.77.1.5", 40000);
const sockaddr_in kPeer = address("10.77.2.254", 4244);

// The ORB is created on the first call and shared by every later one. It is not destroyed here, so
// object references can be marshalled at any time until the process ends.
CORBA::ORB_ptr orb() {
  static CORBA::ORB_ptr o = [] {
    int argc = 0;
    return CORBA::ORB_init(argc, nullptr, "omniORB4");
  }();
  return o;
}

// A request of the discovery group, as datagrams of at most datagramSize.
class CRequest {
 public:
  // The 7 is the request id, which the marked ping is later expected to still carry. It is the
  // same for every request here; what tells messages apart on the wire is the unique id taken in
  // Datagrams.
  explicit CRequest(const char* operation, const std::string& url = kGroupUrl)
      : mWriter(Miop::ParseGroupUrl(url.c_str()), operation, 7) {}
  cdrStream& body() { return mWriter.body(); }
  // Arguments must be in body() before this call, since the message is taken from the writer here.
  // It is then cut into packets under an id requested for this call, so two requests with equal
  // contents still count as two messages.
  tDatagrams Datagrams(std::size_t datagramSize = Miop::kDefaultMaxDatagramSize) {
    const auto message = mWriter.Finish();
    return Miop::FragmentMessage(message.data(), message.size(), Miop::NextUniqueId(),
                                 datagramSize);
  }

 private:
  Miop::CRequestWriter mWriter;
};

// The arguments are a string, an object reference (nil here) and a 64-bit number, in the order the
// marked ping is read back below. Padding lengthens the host id to push the message over the
// datagram size: at 1400 bytes, 1500 characters give two packets and 4000 give four.
tDatagrams ping(const char* hostId, CORBA::LongLong instance, std::size_t padding = 0,
                std::size_t datagramSize = Miop::kDefaultMaxDatagramSize) {
  CRequest r("Ping");
  const std::string id = hostId + std::string(padding, 'x');
  r.body().marshalString(id.c_str());
  CORBA::Object::_marshalObjRef(CORBA::Object::_nil(), r.body());
  // In omniORB, value >>= stream writes and value <<= stream reads, the reverse of how the arrows
  // look at first sight.
  instance >>= r.body();
  return r.Datagrams(datagramSize);
}

// Only the command varies; the value is 0 and the text empty. The number decides how the relay
// treats the request: 16 is carried as a leaving notice, while 1 and 2 count as control
// operations.
tDatagrams simple(CORBA::Long command) {
  CRequest r("GenericSimpleMethod");
  command >>= r.body();
  CORBA::Long(0) >>= r.body();
  r.body().marshalString("");
  return r.Datagrams();
}

// Used where the operation's name alone decides, so an empty argument body is enough.
tDatagrams noArguments(const char* operation) {
  return CRequest(operation).Datagrams();
}

class RelayCoreTest : public ::testing::Test {
 protected:
  // Building a ping marshals an object reference, so the ORB is brought up before any test body
  // runs.
  RelayCoreTest() { orb(); }

  // Each call gives a relay with its own counters, one peer and the default rate limit. A test
  // that needs two peers or a low limit fills in its own settings.
  CRelayCore makeRelay(bool control = false) {
    TalixRelay::tRelaySettings s;
    s.group = Miop::IdentityOf(Miop::ParseGroupUrl(kGroupUrl.c_str()));
    s.peers = {kPeer};
    s.control = control;
    return CRelayCore(s);
  }

  // One datagram a millisecond, as a host's packets come: within any sender's rate.
  static tDatagrams fromGroup(CRelayCore& relay, const tDatagrams& in,
                              const sockaddr_in& from = kHost) {
    tDatagrams out;
    // Time starts again at now() on every call, so feeding the same relay twice does not move its
    // clock on from where the first call ended.
    auto at = now();
    for (const auto& d : in) {
      relay.FromGroup(d.data(), d.size(), from, at, out);
      at += std::chrono::milliseconds(1);
    }
    return out;
  }
  static tDatagrams fromPeer(CRelayCore& relay, const tDatagrams& in,
                             const sockaddr_in& from = kPeer) {
    // Unlike fromGroup, all datagrams arrive at one instant, so together they have to fit into
    // what the sender may send in a burst.
    tDatagrams out;
    for (const auto& d : in) relay.FromPeer(d.data(), d.size(), from, now(), out);
    return out;
  }
  // A constant instead of the real clock keeps rate limits and reassembly independent of how fast
  // the test runs. Later moments are made by adding to it.
  static CRelayCore::tClock::time_point now() { return CRelayCore::tClock::time_point(); }

  static unsigned long long drops(const CRelayCore& relay, tDropReason reason) {
    return relay.counters().drops[static_cast<std::size_t>(reason)];
  }

  // Reassembles datagrams into one message, as a receiver would.
  static std::vector<std::uint8_t> message(const tDatagrams& datagrams) {
    Miop::CReassembler receiver;
    std::vector<std::uint8_t> m;
    for (const auto& d : datagrams) {
      Miop::tPacket p;
      const char* why = nullptr;
      EXPECT_TRUE(Miop::DecodePacket(d.data(), d.size(), p, why)) << why;
      // Add reports true once the message is complete in m, and any datagrams after that are not
      // looked at. The constant "x" makes all packets come from one sender, as the pieces of one
      // message must.
      if (receiver.Add("x", p, now(), m)) return m;
    }
    // ASSERT and FAIL cannot be used in a function that returns a value, so the failure is
    // recorded and the incomplete result handed back.
    ADD_FAILURE() << "no complete message";
    return m;
  }
};

TEST_F(RelayCoreTest, LocalPingsAndLeavingNoticesGoToThePeersAsReceived) {
  CRelayCore relay = makeRelay();
  const struct {
    const char* what;
    tDatagrams datagrams;
  } carried[] = {
      {"ping", ping("02-77-00-00-01-05", 42)},
      {"leaving notice", simple(16)},
      // A ping of several packets leaves as the same packets.
      {"ping of four packets", ping("02-77", 1, 4000, 1400)},
  };
  for (const auto& c : carried) {
    // Whole lists of datagrams are compared, so neither a changed byte nor a different split into
    // packets would pass.
    EXPECT_EQ(fromGroup(relay, c.datagrams), c.datagrams) << c.what;
  }
  // The counter goes by message, not by packet: the third case alone sends four packets and adds
  // one.
  EXPECT_EQ(relay.counters().toPeers, 3u);
  EXPECT_EQ(relay.counters().dropped(), 0u);
}

TEST_F(RelayCoreTest, ControlOperationsStayInTheirSubnetUnlessControlIsOn) {
  // Two operations are control by their name and two by the command number inside
  // GenericSimpleMethod, so the relay has to read the arguments as well as the operation.
  const tDatagrams control[] = {noArguments("ForceShutdown"), noArguments("RebuildDatabase"),
                                simple(1), simple(2)};
  CRelayCore relay = makeRelay();
  for (const auto& d : control) {
    EXPECT_TRUE(fromGroup(relay, d).empty());
    EXPECT_TRUE(fromPeer(relay, d).empty());
  }
  // Four requests, each refused once from the group and once from the peer, make 8.
  EXPECT_EQ(drops(relay, tDropReason::kNotCarried), 8u);

  CRelayCore controlRelay = makeRelay(true);
  for (const auto& d : control) {
    // Towards the peers the request must be unchanged. From a peer it comes out with a mark added,
    // so only the number of datagrams is compared in that direction.
    EXPECT_EQ(fromGroup(controlRelay, d), d);
    EXPECT_EQ(fromPeer(controlRelay, d).size(), 1u);
  }
  // Not even with control: an operation the discovery group does not have.
  EXPECT_TRUE(fromGroup(controlRelay, noArguments("Sync")).empty());
  EXPECT_EQ(drops(controlRelay, tDropReason::kNotCarried), 1u);
}

TEST_F(RelayCoreTest, PeerPingIsMulticastMarkedAndEveryReceiverStillTakesIt) {
  CRelayCore relay = makeRelay();
  // Large enough to need several packets on the way out as well.
  for (std::size_t padding : {std::size_t(0), std::size_t(3000)}) {
    // The instance needs more than 32 bits, so a value cut to a CORBA::Long anywhere on the way
    // would show up below.
    const tDatagrams out = fromPeer(relay, ping("02-77-00-00-02-07", 0x123456789LL, padding, 1400));
    ASSERT_FALSE(out.empty());
    const std::vector<std::uint8_t> m = message(out);
    Miop::tParsedRequest request;
    const char* why = nullptr;
    ASSERT_TRUE(Miop::ParseRequest(m, request, why)) << why;
    EXPECT_EQ(request.operation, "Ping");
    EXPECT_EQ(request.requestId, 7u);
    // The mark is a service context, which sits in front of the arguments and can shift them. CDR
    // aligns values by their position, so the check here and the reading below show that the
    // arguments still line up.
    ASSERT_TRUE(Miop::ArgumentsWellFormed("Talix::Discovery", m, request));
    auto body = Miop::OpenBody(m, request);
    CORBA::String_var host = body->unmarshalString();
    // The reference is not compared with anything, but it has to be read to bring the stream to
    // the instance behind it.
    CORBA::Object_var lookup = CORBA::Object::_unmarshalObjRef(*body);
    CORBA::LongLong instance;
    instance <<= *body;
    EXPECT_EQ(std::string(host.in()), "02-77-00-00-02-07" + std::string(padding, 'x'));
    EXPECT_EQ(instance, 0x123456789LL);

    Miop::tRequestLayout layout;
    ASSERT_TRUE(Miop::LocateServiceContexts(m, layout, why)) << why;
    EXPECT_TRUE(layout.marked);
    // The mark names the peer the request came from, address and port.
    EXPECT_EQ(layout.relay, "10.77.2.254:4244");
    EXPECT_EQ(layout.contextCount, 2u) << "the code sets and the mark";

    // Heard back on the local group, the marked ping goes nowhere.
    EXPECT_TRUE(fromGroup(relay, out).empty());
  }
  // Two pings came in, one for each padding. Each was heard back once and counted once in
  // relayedSeen, even when it spanned several packets, and none went out to the peers again, so no
  // loop can form.
  EXPECT_EQ(relay.counters().fromPeers, 2u);
  EXPECT_EQ(relay.counters().relayedSeen, 2u);
  EXPECT_EQ(relay.counters().toPeers, 0u);
}

TEST_F(RelayCoreTest, StrangersMarkedRequestsAndGarbageFromPeersAreDroppedAndCounted) {
  CRelayCore relay = makeRelay();
  const tDatagrams good = ping("02-77-00-00-02-07", 1);
  // The relay's own output serves as the input that was relayed already. This one accepted ping is
  // also why fromPeers ends at 1.
  const tDatagrams marked = fromPeer(relay, good);
  ASSERT_EQ(marked.size(), 1u);
  std::vector<std::uint8_t> truncated = good[0];
  truncated.resize(truncated.size() - 9);
  // The length is that of a valid packet, so it is the contents and not the size that get it
  // refused.
  std::vector<std::uint8_t> garbage(good[0].size(), 0xa5);

  const struct {
    const char* what;
    sockaddr_in from;
    tDatagrams datagrams;
    tDropReason reason;
  } cases[] = {
      {"another address", address("10.77.2.9", 4244), good, tDropReason::kNotAPeer},
      {"the peer's address, another port", address("10.77.2.254", 4242), good,
       tDropReason::kNotAPeer},
      {"a request relayed already", kPeer, marked, tDropReason::kAlreadyRelayed},
      {"a truncated packet", kPeer, {truncated}, tDropReason::kMalformed},
      {"not MIOP", kPeer, {garbage}, tDropReason::kMalformed},
      {"a ping for another domain", kPeer,
       [] {
         // Built by hand because ping() offers no URL. Address and port are the group's own and
         // only the domain differs, so matching the multicast address is not enough to be
         // accepted.
         CRequest r("Ping", "corbaloc:miop:1.0@1.0-Other-1/224.1.239.2:4242");
         r.body().marshalString("x");
         CORBA::Object::_marshalObjRef(CORBA::Object::_nil(), r.body());
         CORBA::LongLong(1) >>= r.body();
         return r.Datagrams();
       }(),
       tDropReason::kOtherGroup},
  };
  for (const auto& c : cases) {
    // Some reasons occur in more than one case, so each case is measured as a step of one from the
    // count before it.
    const auto before = drops(relay, c.reason);
    EXPECT_TRUE(fromPeer(relay, c.datagrams, c.from).empty()) << c.what;
    EXPECT_EQ(drops(relay, c.reason), before + 1) << c.what;
  }
  // Still the one ping that was accepted before the table ran; none of the cases was counted as
  // taken from a peer.
  EXPECT_EQ(relay.counters().fromPeers, 1u);
}

// The rate is each sender's own: a host that floods the group, or a peer
// that floods the relay, loses its own datagrams and no one else's.
TEST_F(RelayCoreTest, AFloodIsCutAtItsSendersRateAndOtherSendersStillPass) {
  TalixRelay::tRelaySettings s;
  s.group = Miop::IdentityOf(Miop::ParseGroupUrl(kGroupUrl.c_str()));
  const sockaddr_in otherPeer = address("10.77.3.254", 4244);
  s.peers = {kPeer, otherPeer};
  s.maxDatagramsPerSecond = 5;
  CRelayCore relay(s);
  const tDatagrams one = ping("02-77-00-00-01-05", 1);
  const sockaddr_in quietHost = address("10.77.1.6", 40000);
  const struct {
    const char* what;
    // FromGroup and FromPeer share one signature, so a member pointer lets the same steps run in
    // both directions.
    void (CRelayCore::*feed)(const std::uint8_t*, std::size_t, const sockaddr_in&,
                             CRelayCore::tClock::time_point, tDatagrams&);
    sockaddr_in noisy, quiet;
  } directions[] = {
      {"local group", &CRelayCore::FromGroup, kHost, quietHost},
      {"peers", &CRelayCore::FromPeer, kPeer, otherPeer},
  };
  for (const auto& d : directions) {
    tDatagrams out;
    // Eight copies at one instant against a limit of 5: five pass and three are dropped. The
    // copies are identical, so it is the rate and not repetition that stops the rest.
    for (int i = 0; i < 8; ++i) (relay.*d.feed)(one[0].data(), one[0].size(), d.noisy, now(), out);
    EXPECT_EQ(out.size(), 5u) << d.what;
    (relay.*d.feed)(one[0].data(), one[0].size(), d.quiet, now(), out);
    EXPECT_EQ(out.size(), 6u) << d.what << ": the other sender was starved";
    // A second later the noisy sender's bucket is full again.
    (relay.*d.feed)(one[0].data(), one[0].size(), d.noisy, now() + std::chrono::seconds(1), out);
    EXPECT_EQ(out.size(), 7u) << d.what;
  }
  // Three datagrams lost in each of the two directions.
  EXPECT_EQ(drops(relay, tDropReason::kRateLimited), 6u);
}

TEST(SenderRatesTest, KeepsABoundedTableAndForgetsTheSenderHeardLeastRecently) {
  // The arguments are the rate of one sender, the rate of all together and the number of senders
  // remembered. The total of 100 is far out of reach here, so only the other two matter.
  TalixRelay::CSenderRates rates(2, 100, 2);
  // Every call uses this same instant, so no bucket refills during the test.
  const auto t = TalixRelay::CSenderRates::tClock::time_point();
  const in_addr_t a = 1, b = 2, c = 3;
  EXPECT_TRUE(rates.Take(a, t));
  EXPECT_TRUE(rates.Take(a, t));
  EXPECT_FALSE(rates.Take(a, t)) << "a is over its rate";
  EXPECT_TRUE(rates.Take(b, t));
  // A refused attempt still counts as being heard. Without that, a would be the oldest entry when
  // c arrives and would lose its place instead of b.
  EXPECT_FALSE(rates.Take(a, t));  // a is now the one heard last
  EXPECT_TRUE(rates.Take(c, t));   // b is forgotten, not a
  EXPECT_EQ(rates.senders(), 2u);
  EXPECT_FALSE(rates.Take(a, t)) << "a kept its empty bucket";
}

// Forged source addresses buy no fresh allowance: new senders come in at a
// bounded pace with a small burst, and all senders together keep to the total.
TEST(SenderRatesTest, ForgedSendersAndManySendersStayWithinTheTotal) {
  using TalixRelay::CSenderRates;
  const auto t = CSenderRates::tClock::time_point() + std::chrono::hours(1);
  // Each sender makes all its attempts before the next one starts. The rates object is passed by
  // reference, so a second call goes on from the state the first one left.
  auto passed = [](CSenderRates& rates, in_addr_t firstAddress, int senders, int each,
                   CSenderRates::tClock::time_point at) {
    int count = 0;
    for (int s = 0; s < senders; ++s)
      for (int i = 0; i < each; ++i) count += rates.Take(firstAddress + s, at) ? 1 : 0;
    return count;
  };
  {
    CSenderRates rates(4000, 16000, 4096);
    // Of 100000 attempts only the first few senders get in, each limited to the small burst,
    // although an established sender would be allowed 4000 a second.
    const int admitted = passed(rates, 1, 1000, 100, t);
    EXPECT_EQ(admitted, CSenderRates::kNewSendersPerSecond * CSenderRates::kNewSenderBurst)
        << "1000 forged senders in one instant";
    // A refused newcomer takes no place in the table, so a flood of forged addresses cannot push
    // out senders already known.
    EXPECT_EQ(rates.senders(), static_cast<std::size_t>(CSenderRates::kNewSendersPerSecond));
  }
  {
    // Ten known senders, each allowed 100 a second, all together 300.
    CSenderRates rates(100, 300, 64);
    // One datagram each makes the ten known. If they were new at the second call, the limits on
    // newcomers would apply instead of the rates under test.
    passed(rates, 1, 10, 1, t);
    // The ten try 1000 datagrams, which their own rates of 100 would allow, so the 300 that pass
    // can only come from the total.
    const int inASecond = passed(rates, 1, 10, 100, t + std::chrono::seconds(1));
    EXPECT_EQ(inASecond, 300) << "the total binds before the senders' own rates";
  }
}

// The relay sends a local message of several packets as it received them,
// from copies kept beside the reassembly. Whatever either of them forgot on
// the way, only the whole message leaves, never its tail.
TEST_F(RelayCoreTest, AMessageOfSeveralPacketsLeavesWholeOrNotAtAll) {
  const tDatagrams whole = ping("02-77-00-00-01-05", 1, 1500, 1400);
  ASSERT_EQ(whole.size(), 2u);
  // Datagrams heard between the message's first and last packet.
  const struct {
    const char* what;
    std::function<tDatagrams()> between;
    bool leaves;
  } cases[] = {
      {"its first packet repeated many times", [&] { return tDatagrams(100, whole[0]); }, true},
      {"many messages broken by a conflicting packet",
       [] {
         tDatagrams junk;
         for (int i = 0; i < 64; ++i) {
           const tDatagrams other = ping("02-77-00-00-01-06", i, 3000, 1400);
           std::vector<std::uint8_t> conflicting = other[0];
           // Flipping the last byte leaves the packet header alone, so this looks like the same
           // packet of the same message with different contents.
           conflicting.back() ^= 0xff;
           junk.push_back(other[0]);
           junk.push_back(conflicting);
         }
         return junk;
       },
       false},
  };
  for (const auto& c : cases) {
    // A new relay for each case keeps the leftovers of one from influencing the next.
    CRelayCore relay = makeRelay();
    tDatagrams in{whole[0]};
    for (auto& d : c.between()) in.push_back(std::move(d));
    in.push_back(whole[1]);
    const tDatagrams out = fromGroup(relay, in);
    if (c.leaves) {
      // Exact equality also shows that the hundred repeats of the first packet were not sent on.
      EXPECT_EQ(out, whole) << c.what;
    } else {
      EXPECT_TRUE(out.empty()) << c.what << ": " << out.size() << " packet(s) left";
    }
  }
}

TEST(RelayOptionsTest, PeersPortAndSwitches) {
  using namespace TalixRelay;
  const tRelayParseResult ok =
      ParseRelayArguments({"--peer", "10.77.2.254", "--peer=10.77.3.254:5000", "--port", "4300",
                           "--control", "--interface", "10.77.1.254", "--peer", "10.77.2.254"});
  ASSERT_EQ(ok.outcome, TalixTools::tParseOutcome::kRun) << ok.error;
  // Port 0 means that none was given. The third --peer repeats the first and adds no second entry.
  EXPECT_EQ(ok.config.peers, (std::vector<tPeer>{{"10.77.2.254", 0}, {"10.77.3.254", 5000}}));
  EXPECT_TRUE(ok.config.peersGiven);
  EXPECT_EQ(ok.config.port, 4300);
  EXPECT_TRUE(ok.config.control);
  EXPECT_EQ(ok.config.interfaceAddress, "10.77.1.254");

  // Covered are a host name, a zero or empty port, multicast, broadcast and wildcard addresses,
  // missing values, a port above 65535, an interface given by name, an unknown option and a stray
  // word. Each row needs a first word, as bad[0] labels the failure.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"--peer", "host.example"},
                                                               {"--peer", "10.0.0.1:0"},
                                                               {"--peer", "10.0.0.1:"},
                                                               {"--peer", "224.1.239.2:4242"},
                                                               {"--peer", "255.255.255.255"},
                                                               {"--peer", "0.0.0.0"},
                                                               {"--peer"},
                                                               {"--port", "70000"},
                                                               {"--interface", "eth0"},
                                                               {"--ttl", "2"},
                                                               {"stray"}}) {
    EXPECT_EQ(ParseRelayArguments(bad).outcome, TalixTools::tParseOutcome::kUsageError) << bad[0];
  }
  EXPECT_EQ(ParseRelayArguments({"--help"}).outcome, TalixTools::tParseOutcome::kHelp);
}

TEST(RelayOptionsTest, PeerListOfThePreference) {
  using namespace TalixRelay;
  std::vector<tPeer> peers;
  std::string error;
  // Commas, spaces and tabs all separate, empty items are skipped, and the repeated address is
  // kept once.
  ASSERT_TRUE(ParsePeerList(" 10.77.2.254, 10.77.3.254:4300\t10.77.2.254,,", peers, error));
  EXPECT_EQ(peers, (std::vector<tPeer>{{"10.77.2.254", 0}, {"10.77.3.254", 4300}}));
  // An empty list is valid and replaces the two peers left in the vector by the call above.
  EXPECT_TRUE(ParsePeerList("", peers, error));
  EXPECT_TRUE(peers.empty());
  EXPECT_FALSE(ParsePeerList("10.77.2.254 10.77.3", peers, error));
  EXPECT_NE(error.find("10.77.3"), std::string::npos);
}

}  // namespace
