// The tools against a real discovery service. The service runs in a network
// namespace of its own whose one wired interface is one end of a veth pair,
// so that it multicasts there and never on the machine's real network; the
// tools run inside the same namespace (nsenter). Needs root, unshare and
// nsenter; skipped otherwise.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ToolProcess.h"
#include "net/KoNetUtils.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPorting.h"
#include "trading/KoCORBAUtils.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TalixToolTests::CToolProcess;
using TalixToolTests::RunTool;
using TalixToolTests::tToolResult;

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

std::string storedTrader() {
  return CKoRegistry().FindStringEntry({"TradingService"}, "IOR");
}

class ServiceToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || ::access(kUnshare, X_OK) != 0 || ::access(kNsenter, X_OK) != 0)
      GTEST_SKIP() << "needs root, unshare and nsenter";
    TalixToolTests::UsePrivatePreferences();
    KoNetUtils::SetMulticastAddrDiscovery(kGroupAddress);
    KoNetUtils::SetMulticastAddrDiscoveryPort(kGroupPort);
    BeforeServiceStarts();
    service = std::make_unique<CToolProcess>(
        kUnshare, std::vector<std::string>{"--net", "--", "/bin/sh", "-c", kNamespaceScript, "sh",
                                           kService, kHostMac});
    serviceNet = "--net=/proc/" + std::to_string(service->Pid()) + "/ns/net";
  }

  void TearDown() override {
    if (service) service->Finish(SIGTERM, 15s);
  }

  virtual void BeforeServiceStarts() {}

  // Runs a tool inside the service's namespace.
  tToolResult InService(const std::string& tool, std::vector<std::string> args) {
    args.insert(args.begin(), {serviceNet, "--", tool});
    return RunTool(kNsenter, args, 30s);
  }

  // Waits until the service's trader, as published, answers with the whole
  // catalogue; returns its reference (empty when that did not happen in time).
  std::string WaitForTrader(const std::string& notThis, std::chrono::seconds bound) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      const std::string trader = storedTrader();
      if (!trader.empty() && trader != notThis) {
        const tToolResult types = InService(kOffers, {"types", "--timeout", "1000"});
        if (types.status == 0 &&
            std::count(types.out.begin(), types.out.end(), '\n') == long(kCatalogueSize))
          return trader;
      }
      std::this_thread::sleep_for(kPollStep);
    }
    return std::string();
  }

  std::unique_ptr<CToolProcess> service;
  std::string serviceNet;
};

TEST_F(ServiceToolsTest, RestartMakesTheServiceRewriteItsTrader) {
  const std::string first = WaitForTrader("", kStartBound);
  ASSERT_FALSE(first.empty()) << "the service did not publish a working trader\n"
                              << service->Stderr();

  // A watch of the local trader follows the service to its next trader.
  // (Its first poll must reach the first trader: the trader holds no offer
  // that would show it, so the test gives it kWatchSettle.)
  CToolProcess watch(kNsenter, {serviceNet, "--", kOffers, "watch", "--interval", "200"});
  std::this_thread::sleep_for(kWatchSettle);

  const tToolResult sent = InService(kCtl, {"restart"});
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
  const tToolResult types = InService(kOffers, {"--host-trader", kHostId, "types"});
  ASSERT_EQ(types.status, 0) << types.err;
  EXPECT_EQ(std::count(types.out.begin(), types.out.end(), '\n'), long(kCatalogueSize));

  const tToolResult nobody = InService(kOffers, {"--host-trader", "02-77-05-00-00-99", "list"});
  EXPECT_EQ(nobody.status, 2);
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

}  // namespace
