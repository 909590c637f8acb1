/*
 * Gives the trading tests one lazily created ORB, the start options for helper programs and a
 * capture of network log records. CLogCapture::Start joins the multicast group on loopback, starts
 * a thread that runs receive, and then switches logging on with the shared ORB, creating it if
 * need be. That thread appends to mRecords under mLock, while Count, WaitFor and Clear work on the
 * same list from the test's side.
 */
#include "TradingTestSupport.h"

#include "logging/LoggerUtils.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace TradingTest {

namespace {

constexpr int kReceivePollMs = 100;
// An IPv4 UDP payload ends at 65507 bytes, so recv never cuts a datagram short.
constexpr std::size_t kMaxDatagramBytes = 65536;

CORBA::ORB_var sORB;
PortableServer::POA_var sRootPOA;

// The grace a helper gets to end on SIGTERM.
constexpr std::chrono::seconds kHelperStopGrace(5);

}  // namespace

// The reference is handed out without a duplicate, so callers must not release it.
CORBA::ORB_ptr ORB() {
  if (CORBA::is_nil(sORB)) {
    int argc = 0;
    char* argv[] = {nullptr};
    // The port is left empty: omniORB then picks a free one, and test processes running side by
    // side do not collide.
    const char* options[][2] = {{"endPoint", "giop:tcp:127.0.0.1:"}, {nullptr, nullptr}};
    sORB = CORBA::ORB_init(argc, argv, "omniORB4", options);
    CORBA::Object_var object = sORB->resolve_initial_references("RootPOA");
    sRootPOA = PortableServer::POA::_narrow(object);
    PortableServer::POAManager_var manager = sRootPOA->the_POAManager();
    // A new POA manager holds requests back; without this call, incoming ones would wait
    // unanswered.
    manager->activate();
  }
  return sORB.in();
}

PortableServer::POA_ptr RootPOA() {
  ORB();
  return sRootPOA.in();
}

void ShutdownORB() {
  if (CORBA::is_nil(sORB)) return;
  sRootPOA = PortableServer::POA::_nil();
  sORB->destroy();
  // Back to nil, so that a later ORB() call builds a new ORB instead of returning the destroyed
  // one.
  sORB = CORBA::ORB::_nil();
}

TalixTest::tChildOptions HelperOptions() {
  TalixTest::tChildOptions options;
  options.in = TalixTest::tStreamMode::kPipe;
  options.err = TalixTest::tStreamMode::kInherit;
  // The helper keeps the signal mask of the thread that starts it.
  options.defaultSignals = false;
  options.stopSignal = SIGTERM;
  options.stopGrace = kHelperStopGrace;
  return options;
}

CLogCapture::~CLogCapture() {
  KoLogger::StopLogging();
  mStop = true;
  // The join comes before the close, so the thread never polls a closed descriptor.
  if (mThread.joinable()) mThread.join();
  if (mSocket >= 0) ::close(mSocket);
}

void CLogCapture::Start() {
  // Ends in a dot: the records of process 12 must not match those of process 123. Set before the
  // receiving thread starts: an empty name would let every process's records through.
  mThreadName = "trading-test-" + std::to_string(::getpid()) + ".";
  mSocket = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (mSocket < 0) throw std::runtime_error("socket failed");
  // Lets several test processes bind the same group and port.
  int one = 1;
  ::setsockopt(mSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kLogPort);
  local.sin_addr.s_addr = inet_addr(kLogGroup);
  if (::bind(mSocket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    throw std::runtime_error("bind failed");
  }
  ip_mreq join{};
  join.imr_multiaddr.s_addr = inet_addr(kLogGroup);
  join.imr_interface.s_addr = inet_addr("127.0.0.1");
  if (::setsockopt(mSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
    throw std::runtime_error("IP_ADD_MEMBERSHIP failed");
  }
  mThread = std::thread([this] { receive(); });

  // Logging starts last, when the socket has already joined the group, so the first record is not
  // missed.
  CKoRegistry registry;
  registry.AddStringEntry(KoPrefKeys::kLoggingNetworkEnabled, "1");
  registry.AddStringEntry(KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet, "127.0.0.1");
  registry.AddStringEntry(KoPrefKeys::kMulticastLogger, kLogGroup);
  registry.AddStringEntry(KoPrefKeys::kMulticastLoggerPort, std::to_string(kLogPort));
  KoLogger::InitLogging(ORB(), mThreadName.c_str());
}

void CLogCapture::receive() {
  std::vector<char> buffer(kMaxDatagramBytes);
  while (!mStop) {
    pollfd p{mSocket, POLLIN, 0};
    // The short poll bounds how long the destructor waits for mStop to be noticed.
    if (::poll(&p, 1, kReceivePollMs) <= 0) continue;
    const ssize_t n = ::recv(mSocket, buffer.data(), buffer.size(), 0);
    if (n <= 0) continue;
    std::string datagram(buffer.data(), static_cast<std::size_t>(n));
    if (datagram.find(mThreadName) == std::string::npos) continue;
    std::lock_guard<std::mutex> guard(mLock);
    mRecords.push_back(std::move(datagram));
  }
}

// Counts records, not occurrences: a record holding text twice adds 1.
int CLogCapture::Count(const std::string& text) {
  std::lock_guard<std::mutex> guard(mLock);
  int n = 0;
  for (const std::string& r : mRecords) n += r.find(text) != std::string::npos ? 1 : 0;
  return n;
}

int CLogCapture::WaitFor(const std::string& text, int n, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  int count = Count(text);
  while (count < n && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    count = Count(text);
  }
  return count;
}

// A record still on its way can arrive after this.
void CLogCapture::Clear() {
  std::lock_guard<std::mutex> guard(mLock);
  mRecords.clear();
}

}  // namespace TradingTest
