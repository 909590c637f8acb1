// talix_fake_hosts: many simulated hosts in one process of a test host. It
// runs a real trader holding offers under fake host identifiers and sends
// discovery pings for those identifiers with Miop's codec on a plain UDP
// socket, so that it can also send what no well-behaved ORB would.
//
//   hostile <interface> <seconds> <fake ids>
//       For <seconds>, sends a mix of hostile traffic to the discovery group:
//       random datagrams, truncated and oversized MIOP packets, messages that
//       never complete, pings with malformed identifiers, identifiers holding
//       quotes, nil, unreachable, foreign and garbage trader references, and
//       pings at a high rate from <fake ids> identifiers (the first few of
//       which have offers in this process's trader). Prints "sent <n>".
//   load <interface> <id byte> <hosts> <offers per type> <seconds> <lookup ior>
//       Simulates <hosts> hosts whose identifiers start with 02-<id byte>, each
//       with <offers per type> offers of each replicated type in this
//       process's trader, pinging every 7 s (spread over the period) for
//       <seconds>. Watches the trader named by <lookup ior> for each host's
//       copies (the time from its first ping to its copies being there, to
//       the watcher's 200 ms pass). Prints "joined <ms>" as soon as every
//       host's copies were seen (since the start), and at the end
//       "replicated <n> <hosts> mean_ms <x> max_ms <y>", "last_ms <z>" (when
//       the last host's copies were seen, since the start; -1: none), then
//       "still <n>" for the hosts whose copies are there when the time is over.
//       SIGTERM or SIGINT ends the time early, with the same report.
//   barrier
//       Polls the discovery barrier every 5 ms; prints the CLOCK_MONOTONIC
//       time (ns) at which it was first seen lowered.
//
// Exit codes: 0 done, 1 failure, 2 usage error.
#include <Miop/GiopRequest.h>
#include <Miop/MiopCore.h>
#include <Miop/MiopPacket.h>
#include <Trader/Trader.h>
#include <CosTrading.hh>
#include <KoSync.hh>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/KoNetUtils.h"
#include "platform/CBarrier.h"
#include "support/CLocalTrader.h"
#include "support/COrbThread.h"
#include "support/CProbe.h"
#include "support/ProgramMain.h"
#include "trading/KoCORBAUtils.h"
#include "trading/ServiceTypes.h"
#include "trading/TradingServiceUtils.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* const kReplicatedTypes[] = {"Talix_Node_Browsers", "Talix_PX512_Surfaces",
                                        "Talix_Varos",         "Talix_Workstations",
                                        "Firmware_Updates",    "KoControl_Apps"};
const int kNumReplicatedTypes = 6;
const int kPingPeriodMs = 7000;
const int kCallTimeoutMs = 2500;
const int kHostileFakesWithOffers = 20;  // fake ids of the hostile mix that have offers
const int kHostileFakesPerRound = 200;   // valid fake pings per round of the mix
const int kWatchPauseMs = 200;           // between two passes over the watched hosts
const int kBarrierPollMs = 5;
const auto kStopCheck = std::chrono::milliseconds(100);  // a load run notices SIGTERM this soon
const std::size_t kNeverCompleteIdLength = 6000;         // a Ping of several packets

// Set by SIGTERM or SIGINT: a load run ends early and reports.
std::atomic<bool> gStopLoad{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void StopLoad(int) {
  gStopLoad = true;
}

// The ORB, a trader with the system's types, and a probe object that offers name.
class CFakeWorld {
 public:
  explicit CFakeWorld(const std::string& interfaceAddress) {
    const std::string endpoint = "giop:tcp:" + interfaceAddress + ":";
    const char* orbArgv[] = {"talix_fake_hosts", "-ORBendPoint", endpoint.c_str(), nullptr};
    int orbArgc = 3;
    mOrb = CORBA::ORB_init(orbArgc, const_cast<char**>(orbArgv), "omniORB4");
    KoCORBAUtils::SetORBTimeout(mOrb.in(), kCallTimeoutMs);
    CORBA::Object_var object = mOrb->resolve_initial_references("RootPOA");
    mPoa = PortableServer::POA::_narrow(object.in());
    const char* options[] = {"talix_fake_hosts",   "-TSthreadsafe",
                             "-TSconformance",     "standalone",
                             "-TSmax_return_card", "128",
                             "-TSmax_search_card", "256",
                             "-TSmax_match_card",  "128"};
    mTrader = std::make_unique<TalixTest::CLocalTrader>(
        mOrb.in(), mPoa.in(), static_cast<int>(sizeof options / sizeof *options), options);
    PortableServer::POAManager_var manager = mPoa->the_POAManager();
    manager->activate();
    KoCORBAUtils::RegisterServiceTypes(mTrader->Lookup(), mTrader->Register());
    mProbe = new TalixTest::CProbe();
    PortableServer::ObjectId_var probeID = mPoa->activate_object(mProbe.in());
    mProbeRef = mPoa->id_to_reference(probeID.in());
    mRunner = std::make_unique<TalixTest::COrbThread>(mOrb.in());
  }

  ~CFakeWorld() {
    mRunner.reset();
    mTrader.reset();
    mOrb->destroy();
  }

  // Exports perType offers of every replicated type under hostID.
  void Export(const std::string& hostID, int perType) {
    CTradingServiceUtils utils(mTrader->Lookup(), mTrader->Register());
    for (int t = 0; t < kNumReplicatedTypes; ++t)
      for (int n = 0; n < perType; ++n) {
        CosTrading::PropertySeq props;
        props.length(3);
        props[0].name = CORBA::string_dup("Host");
        props[0].value <<= ("fake-" + hostID).c_str();
        props[1].name = CORBA::string_dup("Host_ID");
        props[1].value <<= hostID.c_str();
        props[2].name = CORBA::string_dup("User_Assigned_Name");
        props[2].value <<= ("offer " + std::to_string(n)).c_str();
        if (utils.CreateEntry(kReplicatedTypes[t], mProbeRef.in(), props, false) !=
            CTradingServiceUtils::kSuccess)
          throw std::runtime_error("export into the fake trader failed");
      }
  }

  CORBA::ORB_ptr orb() const { return mOrb.in(); }
  CosTrading::Lookup_ptr lookup() const { return mTrader->Lookup(); }
  CORBA::Object_ptr probe() const { return mProbeRef.in(); }

 private:
  CORBA::ORB_var mOrb;
  PortableServer::POA_var mPoa;
  std::unique_ptr<TalixTest::CLocalTrader> mTrader;
  PortableServer::Servant_var<TalixTest::CProbe> mProbe;
  CORBA::Object_var mProbeRef;
  std::unique_ptr<TalixTest::COrbThread> mRunner;
};

// A UDP socket that sends to the discovery group from one interface.
class CGroupSocket {
 public:
  explicit CGroupSocket(const std::string& interfaceAddress) {
    mUrl = Miop::ParseGroupUrl((std::string("corbaloc:miop:1.0@1.0-TalixDiscovery-1/") +
                                KoNetUtils::GetMulticastAddrDiscovery() + ":" +
                                KoNetUtils::GetMulticastAddrDiscoveryPort())
                                   .c_str());
    mFd = socket(AF_INET, SOCK_DGRAM, 0);
    if (mFd < 0) throw std::runtime_error("socket");
    in_addr iface{};
    inet_pton(AF_INET, interfaceAddress.c_str(), &iface);
    setsockopt(mFd, IPPROTO_IP, IP_MULTICAST_IF, &iface, sizeof iface);
    const unsigned char ttl = 1, loop = 0;
    setsockopt(mFd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    setsockopt(mFd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    mTo.sin_family = AF_INET;
    mTo.sin_port = htons(mUrl.port);
    inet_pton(AF_INET, mUrl.address.c_str(), &mTo.sin_addr);
  }
  ~CGroupSocket() { close(mFd); }
  CGroupSocket(const CGroupSocket&) = delete;
  CGroupSocket& operator=(const CGroupSocket&) = delete;

  void Send(const std::uint8_t* data, std::size_t size) {
    // A refused or oversized send is part of the game; the count says what left.
    if (sendto(mFd, data, size, 0, reinterpret_cast<const sockaddr*>(&mTo), sizeof mTo) >= 0)
      ++mSent;
  }
  void Send(const std::vector<std::uint8_t>& d) { Send(d.data(), d.size()); }

  const Miop::tGroupUrl& url() const { return mUrl; }
  long sent() const { return mSent; }

 private:
  int mFd = -1;
  sockaddr_in mTo{};
  Miop::tGroupUrl mUrl;
  long mSent = 0;
};

enum class tRef { kGiven, kNil, kGarbageBytes };

// The GIOP message of one Ping. With kGarbageBytes, random octets stand where
// the trader reference belongs.
std::vector<std::uint8_t> PingMessage(const Miop::tGroupUrl& url, const std::string& hostID,
                                      CORBA::Object_ptr lookup, CORBA::LongLong instance, tRef ref,
                                      std::mt19937& rng) {
  static CORBA::ULong requestId = 0;
  Miop::CRequestWriter writer(url, "Ping", ++requestId);
  cdrStream& body = writer.body();
  body.marshalRawString(hostID.c_str());
  if (ref == tRef::kGarbageBytes) {
    std::vector<CORBA::Octet> junk(8 + rng() % 200);
    for (auto& b : junk) b = static_cast<CORBA::Octet>(rng());
    junk[0] = static_cast<CORBA::Octet>(rng() % 64);  // a plausible type id length
    body.put_octet_array(junk.data(), static_cast<int>(junk.size()));
  } else {
    CORBA::Object::_marshalObjRef(ref == tRef::kNil ? CORBA::Object::_nil() : lookup, body);
    instance >>= body;
  }
  return writer.Finish();
}

void SendMessage(CGroupSocket& socket, const std::vector<std::uint8_t>& message,
                 std::size_t maxDatagram = Miop::kDefaultMaxDatagramSize) {
  for (const auto& datagram :
       Miop::FragmentMessage(message.data(), message.size(), Miop::NextUniqueId(), maxDatagram))
    socket.Send(datagram);
}

std::string FakeID(int a, int b) {
  char text[32];
  std::snprintf(text, sizeof text, "02-%02X-%02X-%02X-00-%02X", a & 0xff, (b >> 8) & 0xff, b & 0xff,
                a & 0xff);
  return text;
}

// One round of every kind of hostile traffic.
void HostileRound(CGroupSocket& socket, CFakeWorld& world, std::mt19937& rng, int fakeCount,
                  int& nextFake, CORBA::Object_ptr refused, CORBA::Object_ptr unreachable) {
  const auto& url = socket.url();
  const std::vector<std::uint8_t> valid =
      PingMessage(url, FakeID(0x55, 1), world.lookup(), 1, tRef::kGiven, rng);
  const auto validPacket =
      Miop::FragmentMessage(valid.data(), valid.size(), Miop::NextUniqueId(), 1472)[0];

  // Random datagrams, some behind a real MIOP magic.
  for (int i = 0; i < 40; ++i) {
    std::vector<std::uint8_t> junk(rng() % 1500);
    for (auto& b : junk) b = static_cast<std::uint8_t>(rng());
    if (i % 2 && junk.size() >= 5) std::memcpy(junk.data(), "MIOP\x10", 5);
    socket.Send(junk);
  }
  // Truncated packets of a valid ping, and valid headers with a flipped octet.
  for (int i = 0; i < 40; ++i) {
    std::vector<std::uint8_t> cut(validPacket.begin(),
                                  validPacket.begin() + rng() % validPacket.size());
    socket.Send(cut);
    std::vector<std::uint8_t> flipped = validPacket;
    flipped[rng() % flipped.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    socket.Send(flipped);
  }
  // Oversized: one datagram near the UDP limit, and a header that claims far
  // more packets and octets than any message may have.
  {
    std::string huge(60000, 'A');
    SendMessage(socket, PingMessage(url, huge, world.lookup(), 1, tRef::kGiven, rng),
                Miop::kMaxDatagramSize);
    std::vector<std::uint8_t> liar = validPacket;
    liar[5] = Miop::kFlagLittleEndian;  // little endian, not last
    const std::uint32_t many = 0xfffffff0u;
    std::memcpy(&liar[8], &many, 4);
    std::memcpy(&liar[12], &many, 4);
    socket.Send(liar);
  }
  // Messages that never complete: every packet but the last, under new ids.
  for (int i = 0; i < 10; ++i) {
    const std::string longID(kNeverCompleteIdLength, 'N');
    const auto message = PingMessage(url, longID, world.lookup(), 1, tRef::kGiven, rng);
    const auto packets =
        Miop::FragmentMessage(message.data(), message.size(), Miop::NextUniqueId(), 1472);
    for (std::size_t p = 0; p + 1 < packets.size(); ++p) socket.Send(packets[p]);
  }
  // Valid pings with malformed identifiers and with quotes in them.
  static const char* const kBadIDs[] = {"",
                                        "x",
                                        "02-77-00-00-99",
                                        "0277000099aabbccdd",
                                        "02-77-00-00-99-01-",
                                        "--------------------",
                                        "0'-77-00-00-99-01",
                                        "0\"-77-00-00-99-02",
                                        "\\'-77-00-00-99-03",
                                        "'-or-TRUE-or-''-x",
                                        "02-77-00-00-99-0'",
                                        "\xff\xfe-77-00-00-99-04"};
  for (const char* id : kBadIDs)
    for (tRef ref : {tRef::kGiven, tRef::kNil})
      SendMessage(socket, PingMessage(url, id, world.lookup(), 1, ref, rng));
  SendMessage(socket,
              PingMessage(url, std::string(4000, '-'), world.lookup(), 1, tRef::kGiven, rng));
  // Well-formed identifiers with nil, refused, unreachable, foreign and garbage references.
  for (int i = 0; i < 5; ++i) {
    const std::string id = FakeID(0x44, static_cast<int>(rng() % 4096));
    SendMessage(socket, PingMessage(url, id, nullptr, 1, tRef::kNil, rng));
    SendMessage(socket, PingMessage(url, id, refused, 2, tRef::kGiven, rng));
    SendMessage(socket, PingMessage(url, id, world.probe(), 3, tRef::kGiven, rng));
    SendMessage(socket, PingMessage(url, id, nullptr, 4, tRef::kGarbageBytes, rng));
  }
  if (rng() % 4 == 0)
    SendMessage(socket, PingMessage(url, FakeID(0x45, static_cast<int>(rng() % 16)), unreachable, 1,
                                    tRef::kGiven, rng));
  // Pings at a high rate from many fake identifiers with a real trader.
  for (int i = 0; i < kHostileFakesPerRound; ++i) {
    nextFake = (nextFake + 1) % fakeCount;
    SendMessage(socket, PingMessage(url, FakeID(0x33, nextFake), world.lookup(),
                                    static_cast<CORBA::LongLong>(rng() % 3), tRef::kGiven, rng));
  }
}

int Hostile(const std::string& iface, int seconds, int fakeCount) {
  CFakeWorld world(iface);
  for (int i = 0; i < kHostileFakesWithOffers && i < fakeCount; ++i)
    world.Export(FakeID(0x33, i), 2);
  CGroupSocket socket(iface);
  std::mt19937 rng(12345);
  // Port 9 of our own address refuses at once; 10.77.0.250 holds nobody and
  // makes a caller wait for its time-out.
  CORBA::Object_var refused =
      world.orb()->string_to_object(("corbaloc:iiop:" + iface + ":9/Lookup").c_str());
  CORBA::Object_var unreachable =
      world.orb()->string_to_object("corbaloc:iiop:10.77.0.250:2809/Lookup");
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  int nextFake = 0;
  while (Clock::now() < end) {
    HostileRound(socket, world, rng, fakeCount, nextFake, refused.in(), unreachable.in());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("sent %ld\n", socket.sent());
  return 0;
}

int Load(const std::string& iface, int idByte, int hosts, int perType, int seconds,
         const std::string& ior) {
  struct sigaction stop {};
  stop.sa_handler = StopLoad;
  sigaction(SIGTERM, &stop, nullptr);
  sigaction(SIGINT, &stop, nullptr);
  CFakeWorld world(iface);
  std::vector<std::string> ids;
  for (int i = 0; i < hosts; ++i) {
    ids.push_back(FakeID(idByte, i));
    world.Export(ids.back(), perType);
  }
  CORBA::Object_var object = world.orb()->string_to_object(ior.c_str());
  CosTrading::Lookup_var watched = CosTrading::Lookup::_narrow(object.in());
  CGroupSocket socket(iface);
  std::mt19937 rng(static_cast<unsigned>(idByte));

  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(seconds);
  auto sinceStartMs = [start] {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  // First ping and first sight of each host, in ms since start (< 0: not yet).
  // The sender writes firstPingMs, the watcher reads it.
  std::unique_ptr<std::atomic<double>[]> firstPingMs(new std::atomic<double>[hosts]);
  for (int i = 0; i < hosts; ++i) firstPingMs[i] = -1;
  std::vector<double> copiedMs(hosts, -1);
  std::atomic<int> doneCount{0};

  // The watcher: one query per host not yet seen in the watched trader.
  auto present = [&](const std::string& id) {
    try {
      CTradingServiceUtils utils(watched.in(), CosTrading::Register::_nil());
      CosTrading::OfferSeq_var offers;
      const std::string constraint = "Host_ID == " + KoCORBAUtils::QuoteConstraintString(id);
      return utils.FindEntries(kReplicatedTypes[kNumReplicatedTypes - 1], offers.out(),
                               constraint.c_str()) == CTradingServiceUtils::kSuccess &&
             offers->length() == static_cast<CORBA::ULong>(perType);
    } catch (const CORBA::Exception&) {
      return false;
    }
  };
  auto report = [&] {
    double sum = 0, worst = 0;
    for (int i = 0; i < hosts; ++i)
      if (copiedMs[i] >= 0) {
        const double ms = copiedMs[i] - firstPingMs[i];
        sum += ms;
        worst = std::max(worst, ms);
      }
    const int n = doneCount;
    std::printf("replicated %d %d mean_ms %.0f max_ms %.0f\n", n, hosts, n ? sum / n : 0.0, worst);
    std::printf("last_ms %.0f\n",
                copiedMs.empty() ? -1.0 : *std::max_element(copiedMs.begin(), copiedMs.end()));
    std::fflush(stdout);
  };

  std::thread watcher([&] {
    while (Clock::now() < end && doneCount < hosts && !gStopLoad) {
      for (int i = 0; i < hosts && !gStopLoad; ++i)
        if (copiedMs[i] < 0 && firstPingMs[i] >= 0 && present(ids[i])) {
          copiedMs[i] = sinceStartMs();
          ++doneCount;
        }
      if (doneCount == hosts) {
        std::printf("joined %.0f\n", *std::max_element(copiedMs.begin(), copiedMs.end()));
        std::fflush(stdout);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(kWatchPauseMs));
    }
  });

  // Pings: host i goes at start + i * period / hosts, then every period.
  const auto period = std::chrono::milliseconds(kPingPeriodMs);
  for (long round = 0;; ++round) {
    bool over = false;
    for (int i = 0; i < hosts; ++i) {
      const auto at = start + round * period + period * i / hosts;
      if (at >= end) {
        over = true;
        break;
      }
      while (Clock::now() < at && !gStopLoad)
        std::this_thread::sleep_for(std::min<Clock::duration>(at - Clock::now(), kStopCheck));
      if (gStopLoad) {
        over = true;
        break;
      }
      if (firstPingMs[i] < 0) firstPingMs[i] = sinceStartMs();
      SendMessage(socket, PingMessage(socket.url(), ids[i], world.lookup(), 1, tRef::kGiven, rng));
    }
    if (over) break;
  }
  watcher.join();
  report();
  int still = 0;
  for (int i = 0; i < hosts; ++i) still += present(ids[i]) ? 1 : 0;
  std::printf("still %d\n", still);
  return 0;
}

int Barrier() {
  KoPorting::CBarrierWaiter waiter(KoCORBAUtils::kDiscoveryBarrierName, kBarrierPollMs, -1);
  waiter.Wait();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::printf("%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  return TalixTest::RunReportingErrors("talix_fake_hosts", [&] {
    if (mode == "hostile" && argc == 5) return Hostile(argv[2], atoi(argv[3]), atoi(argv[4]));
    if (mode == "load" && argc == 8)
      return Load(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]), atoi(argv[6]), argv[7]);
    if (mode == "barrier") return Barrier();
    std::fprintf(stderr,
                 "usage: talix_fake_hosts hostile <interface> <seconds> <fake ids>\n"
                 "       talix_fake_hosts load <interface> <id byte> <hosts> <offers per type> "
                 "<seconds> <lookup ior>\n"
                 "       talix_fake_hosts barrier\n");
    return 2;
  });
}
