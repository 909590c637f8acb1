// relay_bench: a relay carrying the pings of a thousand hosts (one ping per
// host every 7 s: 143 datagrams a second).
//
// CPU: the relay's work per ping, each way (local group -> peers unchanged,
// peer -> local group marked), against the floor of decoding and parsing the
// same ping, which every receiver does; the share of one core at 143 pings a
// second follows, for the decisions alone and for the running loop with its
// system calls (thread CPU time while it relays the latency samples). Latency: a ping sent by a
// peer and received on the group through a running relay on loopback, against the same datagram
// sent straight to a receiver (medians).
#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <Miop/GiopRequest.h>
#include <Miop/MiopPacket.h>
#include <Miop/MiopTalix.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "CRelay.h"
#include "CRelayCore.h"

namespace {

using Clock = std::chrono::steady_clock;
using TalixRelay::CRelayCore;

constexpr int kHosts = 1000;
constexpr double kPingsPerSecond = kHosts / 7.0;
constexpr int kCpuRounds = 20;  // passes over the thousand pings
constexpr int kLatencySamples = 500;
constexpr std::uint16_t kGroupPort = 24342;
constexpr std::uint16_t kRelayPort = 24344;
constexpr std::uint16_t kPeerPort = 24345;
const char* const kGroup = "239.255.0.77";

std::string groupUrl() {
  return std::string(Miop::kDiscoveryGroupUrlPrefix) + kGroup + ":" + std::to_string(kGroupPort);
}

std::vector<std::uint8_t> pingDatagram(int host) {
  Miop::CRequestWriter w(Miop::ParseGroupUrl(groupUrl().c_str()), "Ping", host);
  char id[32];
  std::snprintf(id, sizeof id, "02-77-00-%02x-%02x-%02x", host >> 16, (host >> 8) & 0xff,
                host & 0xff);
  w.body().marshalString(id);
  CORBA::Object::_marshalObjRef(CORBA::Object::_nil(), w.body());
  CORBA::LongLong(host) >>= w.body();
  const auto m = w.Finish();
  return Miop::FragmentMessage(m.data(), m.size(), Miop::NextUniqueId(),
                               Miop::kDefaultMaxDatagramSize)[0];
}

sockaddr_in loopback(std::uint16_t port, const char* address = "127.0.0.1") {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

TalixRelay::tRelaySettings settings(const sockaddr_in& peer) {
  TalixRelay::tRelaySettings s;
  s.group = Miop::IdentityOf(Miop::ParseGroupUrl(groupUrl().c_str()));
  s.peers = {peer};
  s.maxDatagramsPerSecond = 1e9;  // measured, not limited
  s.maxTotalDatagramsPerSecond = 1e9;
  return s;
}

// CPU seconds of one call of work per ping, over every ping kCpuRounds times.
template <class Work>
double secondsPerPing(const std::vector<std::vector<std::uint8_t>>& pings, Work&& work) {
  const auto start = Clock::now();
  for (int r = 0; r < kCpuRounds; ++r)
    for (const auto& p : pings) work(p);
  return std::chrono::duration<double>(Clock::now() - start).count() / (kCpuRounds * pings.size());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int udpSocket(const sockaddr_in& bindTo) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<const sockaddr*>(&bindTo), sizeof(bindTo)) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  return fd;
}

// Sends datagram to `to` from `from` and waits for it (or its relayed form) on
// `receiver`; microseconds, or a negative value when nothing came.
double oneTrip(int from, const sockaddr_in& to, int receiver, const std::vector<std::uint8_t>& d) {
  std::uint8_t buffer[65536];
  const auto start = Clock::now();
  sendto(from, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  pollfd p{receiver, POLLIN, 0};
  if (poll(&p, 1, 1000) != 1) return -1;
  recv(receiver, buffer, sizeof buffer, 0);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main() {
  int argc = 0;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr, "omniORB4");
  std::vector<std::vector<std::uint8_t>> pings;
  for (int h = 0; h < kHosts; ++h) pings.push_back(pingDatagram(h));
  const sockaddr_in peer = loopback(kPeerPort);
  const sockaddr_in host = loopback(40000, "127.0.0.2");

  // CPU.
  const double floor = secondsPerPing(pings, [](const std::vector<std::uint8_t>& d) {
    Miop::tPacket packet;
    const char* why = nullptr;
    Miop::DecodePacket(d.data(), d.size(), packet, why);
    std::vector<std::uint8_t> m(packet.payload, packet.payload + packet.payloadSize);
    Miop::tParsedRequest r;
    Miop::ParseRequest(m, r, why);
  });
  CRelayCore relay(settings(peer));
  CRelayCore::tDatagrams out;
  // The relay's clock moves on a microsecond a ping, so that the senders'
  // rates (set far above what is fed here) refill as they would in real time.
  auto now = Clock::now();
  const double toPeers = secondsPerPing(pings, [&](const std::vector<std::uint8_t>& d) {
    out.clear();
    now += std::chrono::microseconds(1);
    relay.FromGroup(d.data(), d.size(), host, now, out);
  });
  const double fromPeers = secondsPerPing(pings, [&](const std::vector<std::uint8_t>& d) {
    out.clear();
    now += std::chrono::microseconds(1);
    relay.FromPeer(d.data(), d.size(), peer, now, out);
  });
  if (relay.counters().dropped() != 0) {
    std::fprintf(stderr, "relay_bench: the relay dropped pings\n");
    return 1;
  }
  const double share = 100.0 * kPingsPerSecond * (toPeers + fromPeers);
  std::printf("figure: parse_ping %.2f us\n", floor * 1e6);
  std::printf("figure: relay_ping_to_peers %.2f us\n", toPeers * 1e6);
  std::printf("figure: relay_ping_from_peer %.2f us\n", fromPeers * 1e6);
  std::printf("figure: relay_core_share_1000_hosts %.4f %%\n", share);

  // Latency through a running relay on loopback.
  TalixRelay::tRelayEndpoints endpoints;
  inet_pton(AF_INET, "127.0.0.1", &endpoints.interfaceAddress);
  endpoints.relayPort = kRelayPort;
  inet_pton(AF_INET, kGroup, &endpoints.groupAddress);
  endpoints.groupPort = kGroupPort;
  int stop[2];
  if (pipe(stop) != 0) return 1;
  TalixRelay::CRelay running(endpoints, settings(peer));
  std::thread loop([&] { running.Run(stop[0]); });
  clockid_t loopClock;
  pthread_getcpuclockid(loop.native_handle(), &loopClock);
  timespec cpuBefore{}, cpuAfter{};
  clock_gettime(loopClock, &cpuBefore);

  const int peerSocket = udpSocket(peer);
  const int groupReceiver = udpSocket(loopback(kGroupPort, kGroup));
  ip_mreq join{};
  inet_pton(AF_INET, kGroup, &join.imr_multiaddr);
  inet_pton(AF_INET, "127.0.0.1", &join.imr_interface);
  setsockopt(groupReceiver, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join));
  const int directReceiver = udpSocket(loopback(kRelayPort + 10));
  std::vector<double> viaRelay, direct;
  for (int i = 0; i < kLatencySamples; ++i) {
    const auto& d = pings[i % pings.size()];
    const double r = oneTrip(peerSocket, loopback(kRelayPort), groupReceiver, d);
    const double s = oneTrip(peerSocket, loopback(kRelayPort + 10), directReceiver, d);
    if (r >= 0) viaRelay.push_back(r);
    if (s >= 0) direct.push_back(s);
  }
  clock_gettime(loopClock, &cpuAfter);
  const double loopCpu =
      (cpuAfter.tv_sec - cpuBefore.tv_sec) + (cpuAfter.tv_nsec - cpuBefore.tv_nsec) * 1e-9;
  const double carried = static_cast<double>(running.counters().fromPeers);
  const char stopRecord[128] = {};  // what a signalfd read returns
  if (write(stop[1], stopRecord, sizeof stopRecord) != sizeof stopRecord) return 1;
  loop.join();
  if (viaRelay.size() < kLatencySamples / 2 || direct.empty()) {
    std::fprintf(stderr, "relay_bench: pings did not come through the relay\n");
    return 1;
  }
  const double relayUs = median(viaRelay), directUs = median(direct);
  std::printf("figure: latency_direct %.1f us\n", directUs);
  std::printf("figure: latency_through_relay %.1f us\n", relayUs);
  std::printf("figure: relay_added_latency %.1f us\n", relayUs - directUs);
  // With the system calls: receive from the peer, multicast, hear its own
  // multicast back and skip it.
  std::printf("figure: relay_loop_cpu_per_ping %.1f us\n", 1e6 * loopCpu / carried);
  std::printf("figure: relay_loop_share_1000_hosts %.3f %%\n",
              100.0 * kPingsPerSecond * loopCpu / carried);
  std::printf("ratio: relay_vs_parse %.2f\n", (toPeers + fromPeers) / floor);
  std::printf("ratio: latency_relay_vs_direct %.2f\n", relayUs / directUs);
  close(peerSocket);
  close(groupReceiver);
  close(directReceiver);
  orb->destroy();
  return 0;
}
