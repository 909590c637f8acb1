// One-way Ping rate from the caller to the servant through MIOP on loopback,
// against raw UDP multicast datagrams of the same size between two sockets of
// the same process. Both runs keep at most kWindow messages in flight, so
// the kernel's socket buffers never overflow and every message is counted.
//
// Prints "figure: <name> <value> <unit>" lines, then "ratio: miop_vs_udp <x>".
#include <Miop/GiopRequest.h>
#include <Miop/Miop.h>
#include <Miop/MiopPacket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

const int kMessages = 20000;  // messages per run
const int kWindow = 32;       // messages in flight at most
const char kGroup[] = "239.255.0.99";
const int kMiopPort = 46098;
const int kUdpPort = 46099;
const auto kStallLimit = std::chrono::seconds(5);  // a run that stops progressing ends

using tClock = std::chrono::steady_clock;

std::atomic<int> sDelivered{0};

class CCountingDiscovery : public POA_Talix::Discovery {
 public:
  void Ping(const char*, CosTrading::Lookup_ptr, CORBA::LongLong) override { ++sDelivered; }
  void RebuildDatabase() override {}
  void ForceShutdown() override {}
  void GenericSimpleMethod(CORBA::Long, CORBA::Long, const char*) override {}
  void GenericComplexMethod(const Talix::tGenericSendData&) override {}
};

// Waits until fewer than kWindow messages are in flight; false on a stall.
bool WaitWindow(int sent, const std::atomic<int>& delivered) {
  const auto start = tClock::now();
  while (sent - delivered.load() >= kWindow) {
    if (tClock::now() - start > kStallLimit) return false;
    std::this_thread::yield();
  }
  return true;
}

double MiopRate(CORBA::ORB_ptr orb, std::size_t& datagramSize) {
  const std::string url =
      std::string("corbaloc:miop:1.0@1.0-Bench-1/") + kGroup + ":" + std::to_string(kMiopPort);
  Miop::tSendOptions send;
  send.interfaceAddress = "127.0.0.1";
  Miop::tReceiveOptions receive;
  receive.interfaceAddress = "127.0.0.1";
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var root = PortableServer::POA::_narrow(obj);
  CORBA::PolicyList policies;
  policies.length(2);
  policies[0] = root->create_thread_policy(PortableServer::SINGLE_THREAD_MODEL);
  policies[1] = root->create_id_assignment_policy(PortableServer::USER_ID);
  PortableServer::POA_var poa =
      root->create_POA("BenchPOA", PortableServer::POAManager::_nil(), policies);
  PortableServer::POAManager_var manager = poa->the_POAManager();
  manager->activate();

  Miop::CGroupAdapter adapter(orb, receive);
  Talix::Discovery_var group = Miop::ResolveGroup<Talix::Discovery>(orb, url.c_str(), send);
  PortableServer::ObjectId_var id = adapter.create_id_for_reference(group);
  PortableServer::ServantBase_var servant = new CCountingDiscovery;
  adapter.activate_object_with_id(poa, id.in(), servant.in());

  const char* hostId = "00-1c-42-aa-bb-cc";
  {
    Miop::CRequestWriter w(Miop::ParseGroupUrl(url.c_str()), "Ping", 1);
    w.body().marshalString(hostId);
    CosTrading::Lookup::_marshalObjRef(CosTrading::Lookup::_nil(), w.body());
    CORBA::LongLong instance = 0;
    instance >>= w.body();
    datagramSize = w.Finish().size() + Miop::kSentHeaderSize;
  }
  // Warm up, then measure.
  group->Ping(hostId, CosTrading::Lookup::_nil(), 0);
  while (sDelivered.load() < 1) std::this_thread::yield();
  sDelivered = 0;
  const auto start = tClock::now();
  int sent = 0;
  for (; sent < kMessages; ++sent) {
    if (!WaitWindow(sent, sDelivered)) break;
    group->Ping(hostId, CosTrading::Lookup::_nil(), sent);
  }
  const auto deadline = tClock::now() + kStallLimit;
  while (sDelivered.load() < sent && tClock::now() < deadline) std::this_thread::yield();
  const double seconds = std::chrono::duration<double>(tClock::now() - start).count();
  const double rate = sDelivered.load() / seconds;
  adapter.shutdown();
  return rate;
}

double UdpRate(std::size_t size) {
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0), tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int one = 1;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(kUdpPort);
  inet_pton(AF_INET, kGroup, &group.sin_addr);
  ip_mreq join{};
  join.imr_multiaddr = group.sin_addr;
  inet_pton(AF_INET, "127.0.0.1", &join.imr_interface);
  ::setsockopt(rx, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (::bind(rx, reinterpret_cast<sockaddr*>(&group), sizeof(group)) != 0 ||
      ::setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)) != 0 ||
      ::setsockopt(tx, IPPROTO_IP, IP_MULTICAST_IF, &join.imr_interface, sizeof(in_addr)) != 0) {
    std::perror("udp floor setup");
    return 0;
  }
  std::atomic<int> received{0};
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    std::vector<char> buffer(65536);
    while (!stop) {
      pollfd p{rx, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0 && ::recv(rx, buffer.data(), buffer.size(), 0) > 0) ++received;
    }
  });
  std::vector<char> datagram(size, 'x');
  const auto start = tClock::now();
  int sent = 0;
  for (; sent < kMessages; ++sent) {
    if (!WaitWindow(sent, received)) break;
    ::sendto(tx, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&group),
             sizeof(group));
  }
  const auto deadline = tClock::now() + kStallLimit;
  while (received.load() < sent && tClock::now() < deadline) std::this_thread::yield();
  const double seconds = std::chrono::duration<double>(tClock::now() - start).count();
  const double rate = received.load() / seconds;
  stop = true;
  reader.join();
  ::close(rx);
  ::close(tx);
  return rate;
}

}  // namespace

int main() {
  int argc = 0;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr, "omniORB4");
  std::size_t size = 0;
  const double miop = MiopRate(orb, size);
  const double udp = UdpRate(size);
  std::printf("figure: ping_datagram_size %zu bytes\n", size);
  std::printf("figure: miop_ping_rate %.0f messages/s\n", miop);
  std::printf("figure: udp_datagram_rate %.0f messages/s\n", udp);
  std::printf("ratio: miop_vs_udp %.3f\n", udp > 0 ? miop / udp : 0.0);
  orb->destroy();
  return 0;
}
