// The tools against a real discovery service. The service runs in a network
// namespace of its own whose one wired interface is one end of a veth pair,
// so that it multicasts there and never on the machine's real network; the
// tools run inside the same namespace (nsenter). Needs root, unshare and
// nsenter; skipped otherwise. The service as a daemon is tested here too: a
// storm of ForceShutdown while it starts, SIGTERM behind full queues, and its
// messages to a stand-in for systemd.
#include <Miop/MiopCore.h>
#include <Miop/MiopTalix.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <omniORB4/CORBA.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <CosTrading.hh>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/KoNetUtils.h"
#include "platform/CBarrier.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"
#include "support/CChildProcess.h"
#include "support/PrivateConfig.h"
#include "trading/KoCORBAUtils.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TalixTest::CChildProcess;
using TalixTest::RunProgram;
using TalixTest::tRunResult;

const std::string kService = TALIX_SERVICE_PATH;
const std::string kOffers = TALIX_OFFERS_PATH;
const std::string kCtl = TALIX_DISCOVERYCTL_PATH;
const char* const kUnshare = "/usr/bin/unshare";
const char* const kNsenter = "/usr/bin/nsenter";

// The service's host in its namespace.
const char* const kHostMac = "02:77:05:00:00:01";
const char* const kHostId = "02-77-05-00-00-01";
const char* const kGroupAddress = "239.255.5.30";
const char* const kGroupPort = "46530";
const size_t kCatalogueSize = 7;

// Bounds of the waits (the service notices a shutdown within 9999 ms and
// pings every 7000 ms).
const auto kStartBound = 30s;
const auto kRestartBound = 45s;
const auto kPollStep = 250ms;
const auto kWatchSettle = 3s;

// Builds the namespace's network, then becomes the service (same pid): a veth
// pair whose ends share the host's hardware address (so that the host
// identifier does not depend on their order); v0 carries the address and the
// multicast route, v1 is left out of the wired inventory by having no ARP.
const char* const kNamespaceScript =
    "ip link set lo up && "
    "ip link add v0 address \"$2\" type veth peer name v1 address \"$2\" && "
    "ip link set v1 arp off up && "
    "ip addr add 10.77.5.1/24 dev v0 && "
    "ip link set v0 multicast on up && "
    "ip route add 224.0.0.0/4 dev v0 && "
    "exec \"$1\"";

// Runs f on a thread of its own inside the network namespace of pid; sockets
// made by f stay in that namespace.
template <class F>
void InNamespaceOf(pid_t pid, F f) {
  std::thread worker([&] {
    const int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY);
    ASSERT_GE(ns, 0);
    ASSERT_EQ(::setns(ns, CLONE_NEWNET), 0);
    ::close(ns);
    f();
  });
  worker.join();
}

CORBA::ORB_ptr TestORB() {
  static CORBA::ORB_ptr orb = [] {
    int argc = 0;
    return CORBA::ORB_init(argc, nullptr, "omniORB4");
  }();
  return orb;
}

int sGroupReferencesMade = 0;

// The discovery group as seen from the service's namespace, once that
// namespace has its address (nil when it never got one).
Talix::Discovery_ptr DiscoveryGroupIn(pid_t pid) {
  Talix::Discovery_var group;
  const auto deadline = Clock::now() + 10s;
  while (CORBA::is_nil(group.in()) && Clock::now() < deadline) {
    InNamespaceOf(pid, [&] {
      Miop::tSendOptions options;
      options.interfaceAddress = "10.77.5.1";
      // Group references are kept per options: options of their own make a
      // fresh one, whose socket is made in this test's namespace.
      options.maxDatagramSize = 1400 + sGroupReferencesMade % 64;
      const std::string url =
          std::string("corbaloc:miop:1.0@1.0-TalixDiscovery-1/") + kGroupAddress + ":" + kGroupPort;
      try {
        group = Miop::ResolveGroup<Talix::Discovery>(TestORB(), url.c_str(), options);
      } catch (const CORBA::TRANSIENT&) {
        std::this_thread::sleep_for(20ms);  // the namespace's network is not up yet
      }
    });
  }
  ++sGroupReferencesMade;
  return group._retn();
}

std::string storedTrader() {
  return CKoRegistry().FindStringEntry(KoPrefKeys::kTradingServiceIOR);
}

class ServiceToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access(kUnshare, X_OK) != 0 || ::access(kNsenter, X_OK) != 0)
      GTEST_SKIP() << "needs root, unshare and nsenter";
    TalixTest::UsePrivateConfig(TalixTest::kAllFolders);
    KoNetUtils::SetMulticastAddrDiscovery(kGroupAddress);
    KoNetUtils::SetMulticastAddrDiscoveryPort(kGroupPort);
    BeforeServiceStarts();
    service = std::make_unique<CChildProcess>(
        kUnshare, std::vector<std::string>{"--net", "--", "/bin/sh", "-c", kNamespaceScript, "sh",
                                           kService, kHostMac});
    serviceNet = "--net=/proc/" + std::to_string(service->Pid()) + "/ns/net";
    AfterServiceStarted();
  }

  void TearDown() override {
    if (service) service->Finish(SIGTERM, 15s);
  }

  virtual void BeforeServiceStarts() {}
  // Undoes what BeforeServiceStarts set for the service's start only.
  virtual void AfterServiceStarted() {}

  // Runs a tool inside the service's namespace.
  tRunResult InService(const std::string& tool, std::vector<std::string> args) {
    args.insert(args.begin(), {serviceNet, "--", tool});
    return RunProgram(kNsenter, args, 30s);
  }

  // Waits until the service's trader, as published, answers with the whole
  // catalogue; returns its reference (empty when that did not happen in time).
  std::string WaitForTrader(const std::string& notThis, std::chrono::seconds bound) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      const std::string trader = storedTrader();
      if (!trader.empty() && trader != notThis) {
        const tRunResult types = InService(kOffers, {"types", "--timeout", "1000"});
        if (types.status == 0 &&
            std::count(types.out.begin(), types.out.end(), '\n') == long(kCatalogueSize))
          return trader;
      }
      DrainService(kPollStep);
    }
    return std::string();
  }

  // Reads the service's output for a while, so that a busy service never
  // waits on a full pipe.
  void DrainService(std::chrono::milliseconds period) {
    service->WaitForStderr("\x01never\x01", period);
  }

  std::unique_ptr<CChildProcess> service;
  std::string serviceNet;
};

TEST_F(ServiceToolsTest, RestartMakesTheServiceRewriteItsTrader) {
  const std::string first = WaitForTrader("", kStartBound);
  ASSERT_FALSE(first.empty()) << "the service did not publish a working trader\n"
                              << service->Stderr();

  // A watch of the local trader follows the service to its next trader.
  // (Its first poll must reach the first trader: the trader holds no offer
  // that would show it, so the test gives it kWatchSettle.)
  CChildProcess watch(kNsenter, {serviceNet, "--", kOffers, "watch", "--interval", "200"});
  std::this_thread::sleep_for(kWatchSettle);

  const tRunResult sent = InService(kCtl, {"restart"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_NE(sent.out.find("sent ForceShutdown to 239.255.5.30:46530 via 10.77.5.1"),
            std::string::npos)
      << sent.out;

  const std::string second = WaitForTrader(first, kRestartBound);
  EXPECT_FALSE(second.empty()) << "no new trader after restart";
  EXPECT_NE(second, first);
  EXPECT_TRUE(watch.WaitForStderr("the local trader changed; following it", kStartBound))
      << watch.Stderr();
  EXPECT_EQ(watch.Finish(SIGTERM, 10s), 0) << watch.Stderr();
}

TEST_F(ServiceToolsTest, HostTraderFindsTheTraderOfAPingingHost) {
  ASSERT_FALSE(WaitForTrader("", kStartBound).empty()) << service->Stderr();
  const tRunResult types = InService(kOffers, {"--host-trader", kHostId, "types"});
  ASSERT_EQ(types.status, 0) << types.err;
  EXPECT_EQ(std::count(types.out.begin(), types.out.end(), '\n'), long(kCatalogueSize));

  const tRunResult nobody = InService(kOffers, {"--host-trader", "02-77-05-00-00-99", "list"});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_NE(nobody.err.find("no ping from host 02-77-05-00-00-99"), std::string::npos)
      << nobody.err;
}

// Two services started at once: the one that loses the instance name may
// have made the barrier first and be on its way out when the winner looks
// for it. The winner must lower the barrier all the same, or every launcher
// waits its whole 20 s.
class ServiceBarrierTest : public ServiceToolsTest {
 protected:
  void BeforeServiceStarts() override {
    mLoser.reset(KoPorting::CBarrier::Create(KoCORBAUtils::kDiscoveryBarrierName, true));
  }
  std::unique_ptr<KoPorting::CBarrier> mLoser;
};

TEST_F(ServiceBarrierTest, TheWinnerLowersTheBarrierOnceTheLoserIsGone) {
  ASSERT_NE(mLoser, nullptr) << "the barrier was owned before the test";
  std::this_thread::sleep_for(1s);
  mLoser.reset();  // the losing service ends
  KoPorting::CBarrierWaiter(KoCORBAUtils::kDiscoveryBarrierName, 250, 120).Wait();
  EXPECT_TRUE(KoPorting::CLocalName::IsRegistered(KoCORBAUtils::kDiscoveryBarrierName))
      << service->Stderr();
}

// ------------------------------------------------------- the daemon

TEST_F(ServiceToolsTest, ARestartStormWhileStartingLeavesALiveTrader) {
  Talix::Discovery_var group = DiscoveryGroupIn(service->Pid());
  ASSERT_FALSE(CORBA::is_nil(group.in()));
  // ForceShutdown every 40 ms for 8 s from the moment the service starts:
  // some land while generations are being built.
  const auto start = Clock::now();
  while (Clock::now() < start + 8s) {
    try {
      group->ForceShutdown();
    } catch (const CORBA::TRANSIENT&) {
      // The kernel refused a datagram of the storm: the next one follows.
    }
    DrainService(40ms);
  }
  EXPECT_FALSE(WaitForTrader("", kStartBound).empty()) << "no live trader after the storm\n"
                                                       << service->Stderr();
}

// A trader that never answers: connections are taken by the kernel's
// backlog, requests never get a reply, so each call waits for its timeout.
class CSilentTrader {
 public:
  explicit CSilentTrader(pid_t servicePid) {
    InNamespaceOf(servicePid, [&] {
      mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      inet_pton(AF_INET, "10.77.5.1", &address.sin_addr);
      ASSERT_EQ(::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
      ASSERT_EQ(::listen(mFd, 4096), 0);
      socklen_t length = sizeof address;
      ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &length);
      mPort = ntohs(address.sin_port);
    });
  }
  ~CSilentTrader() { ::close(mFd); }
  CosTrading::Lookup_ptr Lookup() const {
    const std::string url = "corbaloc::10.77.5.1:" + std::to_string(mPort) + "/silent";
    CORBA::Object_var object = TestORB()->string_to_object(url.c_str());
    return CosTrading::Lookup::_unchecked_narrow(object.in());
  }

 private:
  int mFd = -1;
  int mPort = 0;
};

TEST_F(ServiceToolsTest, SigtermBehindFullQueuesEndsTheServiceCleanly) {
  ASSERT_FALSE(WaitForTrader("", kStartBound).empty()) << service->Stderr();
  CSilentTrader silent(service->Pid());
  CosTrading::Lookup_var lookup = silent.Lookup();
  Talix::Discovery_var group = DiscoveryGroupIn(service->Pid());
  ASSERT_FALSE(CORBA::is_nil(group.in()));
  // The ping of new host n, naming the silent trader.
  auto pingNewHost = [&](int n) {
    char id[32];
    snprintf(id, sizeof id, "02-77-05-%02x-%02x-%02x", (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
    group->Ping(id, lookup.in(), 1);
  };
  // The ten workers wait in calls and the queues (2 x 2048) fill up, with
  // room for lost datagrams.
  for (int n = 0; n < 10000; ++n) {
    pingNewHost(n);
    if (n % 20 == 19) std::this_thread::sleep_for(5ms);  // within the socket's buffer
  }
  // Pings keep coming while the service stops: requests still arrive and are
  // unpacked while its ORB shuts down.
  std::atomic<bool> flooding{true};
  std::thread flood([&] {
    for (int n = 10000; flooding; ++n) {
      try {
        pingNewHost(n);
      } catch (const CORBA::TRANSIENT&) {
        // The kernel refused a datagram of the flood: the next one follows.
      }
      if (n % 20 == 19) std::this_thread::sleep_for(5ms);
    }
  });
  std::this_thread::sleep_for(1s);
  // The service stops within its own bound (the generous one here only
  // guards against a hang), exits 0 and leaves no complaint behind.
  const int status = service->Finish(SIGTERM, 10s);
  flooding = false;
  flood.join();
  EXPECT_EQ(status, 0) << service->Stderr();
  EXPECT_EQ(service->Stderr().find("did not stop in time"), std::string::npos) << service->Stderr();
}

// Stands in for systemd: a datagram socket named by NOTIFY_SOCKET, with a
// watchdog of 2 s, in the environment the service is started with.
class ServiceNotifyTest : public ServiceToolsTest {
 protected:
  void BeforeServiceStarts() override {
    char pattern[] = "/tmp/talix-notify-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    mDir = pattern;
    mPath = mDir + "/notify";
    mFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", mPath.c_str());
    ASSERT_EQ(::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::setenv("NOTIFY_SOCKET", mPath.c_str(), 1);
    ::setenv("WATCHDOG_USEC", "2000000", 1);
  }
  void AfterServiceStarted() override {
    ::unsetenv("NOTIFY_SOCKET");
    ::unsetenv("WATCHDOG_USEC");
  }
  void TearDown() override {
    ServiceToolsTest::TearDown();
    if (mFd >= 0) ::close(mFd);
    if (!mPath.empty()) ::unlink(mPath.c_str());
    if (!mDir.empty()) ::rmdir(mDir.c_str());
  }

  // The next message, waiting at most timeout; empty on timeout.
  std::string Next(std::chrono::milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buffer[1024];
    const ssize_t got = ::recv(mFd, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, std::size_t(got)) : std::string();
  }

  std::string mDir, mPath;
  int mFd = -1;
};

TEST_F(ServiceNotifyTest, ReadyStatusAndWatchdogReachTheServiceManager) {
  bool ready = false, watchdog = false;
  std::string status;
  const auto deadline = Clock::now() + kStartBound;
  while (Clock::now() < deadline && !(ready && watchdog && !status.empty())) {
    const std::string message = Next(1s);
    ready = ready || message.find("READY=1") != std::string::npos;
    watchdog = watchdog || message.find("WATCHDOG=1") != std::string::npos;
    if (message.rfind("STATUS=", 0) == 0) status = message;
  }
  EXPECT_TRUE(ready) << service->Stderr();
  EXPECT_TRUE(watchdog);
  EXPECT_NE(status.find("generation 1: "), std::string::npos) << status;
  EXPECT_NE(status.find(" hosts linked, "), std::string::npos) << status;
  EXPECT_NE(status.find(" offers held, last own ping "), std::string::npos) << status;
  // The trader is live when the service says it is ready.
  EXPECT_FALSE(WaitForTrader("", 5s).empty());
}

// Storms of ForceShutdown, run 20 times over in one service: restarts never
// overlap and follow no faster than one a second, however fast the shutdowns
// come, and each storm leaves a live trader behind. Generations are counted
// by their "starting" status line.
TEST_F(ServiceNotifyTest, ForceShutdownStormsRestartAtMostOnceASecond) {
  ASSERT_FALSE(WaitForTrader("", kStartBound).empty()) << service->Stderr();
  Talix::Discovery_var group = DiscoveryGroupIn(service->Pid());
  ASSERT_FALSE(CORBA::is_nil(group.in()));

  // The highest generation that said it is starting; the reader also keeps
  // the service's status socket from filling up.
  std::atomic<unsigned long> highest{0};
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    const std::string prefix = "STATUS=generation ";
    while (reading) {
      const std::string message = Next(100ms);
      if (message.rfind(prefix, 0) != 0 || message.find(": starting") == std::string::npos)
        continue;
      const unsigned long number = std::stoul(message.substr(prefix.size()));
      if (number > highest) highest = number;
    }
  });

  const int kRuns = 20;
  const int kShutdownsPerStorm = 3000;
  for (int run = 0; run < kRuns && !HasFailure(); ++run) {
    SCOPED_TRACE("storm " + std::to_string(run));
    const unsigned long before = highest;
    const auto stormStart = Clock::now();
    for (int n = 0; n < kShutdownsPerStorm; ++n) {
      try {
        group->ForceShutdown();
      } catch (const CORBA::TRANSIENT&) {
        // The kernel refused a datagram of the storm: the next one follows.
      }
      if (n % 8 == 7) std::this_thread::sleep_for(4ms);  // about one every 0.5 ms
    }
    const double stormSeconds = std::chrono::duration<double>(Clock::now() - stormStart).count();
    EXPECT_FALSE(WaitForTrader("", 10s).empty()) << "no live trader 10 s after the storm\n"
                                                 << service->Stderr();
    // A shutdown held while the last generation started restarts it once
    // more, within a second.
    DrainService(1500ms);
    // One restart a second from the storm's first shutdown, and the one that a
    // shutdown held through the last start makes after the storm; one more
    // for the start and teardown under way when the storm ends, which may
    // take most of a second on a loaded machine. (Unspaced, a storm of 2 s
    // made more than a hundred.)
    const unsigned long restarts = highest - before;
    EXPECT_LE(double(restarts), std::ceil(stormSeconds) + 3) << stormSeconds << " s of storm";
  }
  // Once the storms are over the service settles: no further restart follows,
  // and the generation that serves now has a trader that answers.
  const unsigned long settled = highest;
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(highest.load(), settled) << "restarts went on after the last storm";
  EXPECT_FALSE(WaitForTrader("", 10s).empty()) << "no live trader after the storms\n"
                                               << service->Stderr();
  reading = false;
  reader.join();
}

// A second instance started by the service manager while one already serves
// the user (one an application launched) says so and reports ready: an exit
// before READY would be a failed start, restarted again and again.
TEST_F(ServiceNotifyTest, ASecondInstanceReportsReadyAndEndsCleanly) {
  ASSERT_FALSE(WaitForTrader("", kStartBound).empty()) << service->Stderr();
  while (!Next(100ms).empty()) {
  }
  ::setenv("NOTIFY_SOCKET", mPath.c_str(), 1);
  const tRunResult second = RunProgram(kService, {}, 20s);
  ::unsetenv("NOTIFY_SOCKET");
  EXPECT_EQ(second.status, 0) << second.err;
  std::string messages;
  for (std::string message = Next(1s); !message.empty(); message = Next(200ms))
    messages += message + "\n";
  EXPECT_NE(messages.find("READY=1"), std::string::npos) << messages;
  EXPECT_NE(messages.find("STATUS=another instance serves this user"), std::string::npos)
      << messages;
}

}  // namespace

// The status file and the metrics of a running service: written in its
// runtime folder at private modes, the copy at the preference's path readable
// by others, the metrics accepted by promtool and telling what the service
// did (its pings sent and heard back, its generation).
class ServiceStatusTest : public ServiceToolsTest {
 protected:
  void BeforeServiceStarts() override {
    mCopy = mCopyFolder.path() + "/talix.prom";
    CKoRegistry().AddStringEntry(KoPrefKeys::kDiscoveryMetricsFile, mCopy);
  }
  TalixTest::CTempDir mCopyFolder;
  std::string mCopy;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The value of the sample whose line starts with prefix (name and labels);
// -1 when there is none.
double Sample(const std::string& text, const std::string& prefix) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix + " ", 0) == 0) return std::stod(line.substr(prefix.size() + 1));
  return -1;
}

TEST_F(ServiceStatusTest, StatusAndMetricsFilesDescribeTheRunningService) {
  ASSERT_FALSE(WaitForTrader("", kStartBound).empty()) << service->Stderr();
  const std::string folder = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/talix";
  const std::string status = folder + "/status.json";
  const std::string metrics = folder + "/discovery.prom";
  const std::string uid = "{uid=\"" + std::to_string(::getuid()) + "\"}";

  // The own ping goes out every 7 s and the metrics every 10 s.
  nlohmann::json json;
  std::string text;
  const auto deadline = Clock::now() + 40s;
  while (Clock::now() < deadline) {
    json = nlohmann::json::parse(ReadFile(status), nullptr, false);
    text = ReadFile(metrics);
    if (!json.is_discarded() && json.value("state", "") == "serving" &&
        !json["own_ping_heard_age_s"].is_null() &&
        Sample(text, "talix_discovery_pings_sent_total" + uid) >= 1)
      break;
    DrainService(kPollStep);
  }
  ASSERT_FALSE(json.is_discarded()) << ReadFile(status);
  EXPECT_EQ(json["schema"], 1);
  EXPECT_EQ(json["state"], "serving") << json.dump();
  EXPECT_EQ(json["host_id"], kHostId);
  EXPECT_EQ(json["address"], "10.77.5.1");
  EXPECT_EQ(json["trader_ior"], storedTrader());
  EXPECT_FALSE(json["own_ping_heard_age_s"].is_null()) << json.dump();
  EXPECT_TRUE(json["hosts"].is_array() && json["hosts"].empty()) << json.dump();
  EXPECT_TRUE(json["drops"].contains("oversized"));

  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(status), 0600u);
  EXPECT_EQ(ModeOf(metrics), 0600u);
  EXPECT_EQ(ModeOf(mCopy), 0644u);
  EXPECT_EQ(ReadFile(mCopy).substr(0, 20), text.substr(0, 20));
  EXPECT_GE(Sample(text, "talix_discovery_pings_sent_total" + uid), 1) << text;
  EXPECT_GE(Sample(text, "talix_discovery_pings_received_total" + uid), 1) << text;
  EXPECT_EQ(Sample(text, "talix_discovery_generation" + uid), 1) << text;
  EXPECT_EQ(Sample(text, "talix_discovery_hosts_linked" + uid), 0) << text;
  EXPECT_GT(Sample(text, "talix_discovery_last_own_ping_timestamp_seconds" + uid), 1e9) << text;

  if (::access("/usr/bin/promtool", X_OK) != 0)
    GTEST_SKIP() << "promtool is absent here (Debian's prometheus package); CI has it";
  const tRunResult check =
      RunProgram("/bin/sh", {"-c", "/usr/bin/promtool check metrics < \"$0\"", metrics});
  EXPECT_EQ(check.status, 0) << check.out << check.err << text;
}
