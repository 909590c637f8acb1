// One-way Ping rate from the caller to the servant through MIOP on loopback,
// against raw UDP multicast datagrams of the same size between two sockets of
// the same process. Both runs keep at most kWindow messages in flight, so
// the kernel's socket buffers never overflow and every message is counted.
// The two runs alternate over several rounds and each keeps its best round,
// so that a burst of load from other programs on the machine does not decide
// the ratio.
//
// Prints "figure: <name> <value> <unit>" lines, then "ratio: miop_vs_udp <x>".
#include <Miop/GiopRequest.h>
#include <Miop/MiopCore.h>
#include <Miop/MiopPacket.h>
#include <Miop/MiopTalix.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

const int kMessages = 5000;  // messages per round and run
const int kRounds = 10;      // alternating rounds of both runs
const int kWindow = 32;      // messages in flight at most
const char kGroup[] = "239.255.0.99";
const int kMiopPort = 46098;
const int kUdpPort = 46099;
const auto kStallLimit = std::chrono::seconds(5);  // a round that stops progressing ends
const char kHostId[] = "00-1c-42-aa-bb-cc";
const auto kPause = std::chrono::microseconds(20);  // wait step while the window is full

using tClock = std::chrono::steady_clock;

// Sends count messages with send(i), at most kWindow ahead of delivered;
// returns delivered messages per second.
template <class Send>
double Measure(const std::atomic<int>& delivered, Send send) {
  const int before = delivered.load();
  const auto start = tClock::now();
  int sent = 0;
  for (; sent < kMessages; ++sent) {
    const auto waitStart = tClock::now();
    while (sent - (delivered.load() - before) >= kWindow) {
      if (tClock::now() - waitStart > kStallLimit) break;
      std::this_thread::sleep_for(kPause);  // leave the CPU to the receiving thread
    }
    send(sent);
  }
  const auto deadline = tClock::now() + kStallLimit;
  while (delivered.load() - before < sent && tClock::now() < deadline)
    std::this_thread::sleep_for(kPause);
  const double seconds = std::chrono::duration<double>(tClock::now() - start).count();
  return (delivered.load() - before) / seconds;
}

class CCountingDiscovery : public POA_Talix::Discovery {
 public:
  explicit CCountingDiscovery(std::atomic<int>& count) : mCount(count) {}
  void Ping(const char*, CosTrading::Lookup_ptr, CORBA::LongLong) override { ++mCount; }
  void RebuildDatabase() override {}
  void ForceShutdown() override {}
  void GenericSimpleMethod(CORBA::Long, CORBA::Long, const char*) override {}
  void GenericComplexMethod(const Talix::tGenericSendData&) override {}

 private:
  std::atomic<int>& mCount;
};

// A group reference and a servant bound to the same group in one ORB.
class CMiopRun {
 public:
  explicit CMiopRun(CORBA::ORB_ptr orb) {
    const std::string url =
        std::string("corbaloc:miop:1.0@1.0-Bench-1/") + kGroup + ":" + std::to_string(kMiopPort);
    Miop::tSendOptions send;
    send.interfaceAddress = "127.0.0.1";
    Miop::tReceiveOptions receive;
    receive.interfaceAddress = "127.0.0.1";
    CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var root = PortableServer::POA::_narrow(obj);
    PortableServer::POA_var poa =
        Miop::CreateGroupPoa(root, "BenchPOA", PortableServer::POAManager::_nil(), true);
    PortableServer::POAManager_var manager = poa->the_POAManager();
    manager->activate();
    mAdapter.reset(new Miop::CGroupAdapter(orb, receive));
    mGroup = Miop::ResolveGroup<Talix::Discovery>(orb, url.c_str(), send);
    PortableServer::ObjectId_var id = mAdapter->create_id_for_reference(mGroup);
    PortableServer::ServantBase_var servant = new CCountingDiscovery(mDelivered);
    mAdapter->activate_object_with_id(poa, id.in(), servant.in());

    Miop::CRequestWriter w(Miop::ParseGroupUrl(url.c_str()), "Ping", 1);
    w.body().marshalString(kHostId);
    CosTrading::Lookup::_marshalObjRef(CosTrading::Lookup::_nil(), w.body());
    CORBA::LongLong instance = 0;
    instance >>= w.body();
    mDatagramSize = w.Finish().size() + Miop::kSentHeaderSize;
  }
  ~CMiopRun() { mAdapter->shutdown(); }

  double Round() {
    return Measure(mDelivered,
                   [&](int i) { mGroup->Ping(kHostId, CosTrading::Lookup::_nil(), i); });
  }
  std::size_t datagramSize() const { return mDatagramSize; }

 private:
  std::atomic<int> mDelivered{0};
  std::unique_ptr<Miop::CGroupAdapter> mAdapter;
  Talix::Discovery_var mGroup;
  std::size_t mDatagramSize = 0;
};

// Two sockets on the same group and a reader thread that counts datagrams.
class CUdpRun {
 public:
  explicit CUdpRun(std::size_t size) : mDatagram(size, 'x') {
    const int one = 1;
    mTo.sin_family = AF_INET;
    mTo.sin_port = htons(kUdpPort);
    inet_pton(AF_INET, kGroup, &mTo.sin_addr);
    ip_mreq join{};
    join.imr_multiaddr = mTo.sin_addr;
    inet_pton(AF_INET, "127.0.0.1", &join.imr_interface);
    ::setsockopt(mRx, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(mRx, reinterpret_cast<sockaddr*>(&mTo), sizeof(mTo)) != 0 ||
        ::setsockopt(mRx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof(join)) != 0 ||
        ::setsockopt(mTx, IPPROTO_IP, IP_MULTICAST_IF, &join.imr_interface, sizeof(in_addr)) != 0)
      std::perror("udp floor setup");
    mReader = std::thread([this] {
      std::vector<char> buffer(65536);
      while (!mStop) {
        pollfd p{mRx, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        // Drain what is queued, as the MIOP receiver does.
        while (::recv(mRx, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) ++mReceived;
      }
    });
  }
  ~CUdpRun() {
    mStop = true;
    mReader.join();
    ::close(mRx);
    ::close(mTx);
  }

  double Round() {
    return Measure(mReceived, [&](int) {
      ::sendto(mTx, mDatagram.data(), mDatagram.size(), 0, reinterpret_cast<sockaddr*>(&mTo),
               sizeof(mTo));
    });
  }

 private:
  int mRx = ::socket(AF_INET, SOCK_DGRAM, 0);
  int mTx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in mTo{};
  std::vector<char> mDatagram;
  std::atomic<int> mReceived{0};
  std::atomic<bool> mStop{false};
  std::thread mReader;
};

}  // namespace

int main() {
  int argc = 0;
  CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr, "omniORB4");
  double miop = 0, udp = 0;
  std::size_t size = 0;
  {
    CMiopRun miopRun(orb);
    CUdpRun udpRun(miopRun.datagramSize());
    size = miopRun.datagramSize();
    for (int round = 0; round < kRounds; ++round) {
      miop = std::max(miop, miopRun.Round());
      udp = std::max(udp, udpRun.Round());
    }
  }
  std::printf("figure: ping_datagram_size %zu bytes\n", size);
  std::printf("figure: miop_ping_rate %.0f messages/s\n", miop);
  std::printf("figure: udp_datagram_rate %.0f messages/s\n", udp);
  std::printf("ratio: miop_vs_udp %.3f\n", udp > 0 ? miop / udp : 0.0);
  orb->destroy();
  return 0;
}
