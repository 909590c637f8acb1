// A studio network that changes under running services: a host's address
// changes, its link is re-created or goes down for a while, a service stops
// cleanly, a host is paused. Each test measures and prints what the user would
// wait for; the waits themselves have generous bounds.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "HostsTest.h"
#include "platform/KoPrefKeys.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const int kConvergeTimeoutMs = 30000;  // two ping periods, copying, a loaded machine
const int kPollMs = 250;
// A silent host is dropped no earlier than this after its last ping (30 s
// expiry, pings every 7 s): a drop sooner than this was not the expiry.
const int kEarliestExpiryMs = 23000;
// Long enough for a handled change to show (event settling, a restart).
const auto kQuietCheck = std::chrono::seconds(3);

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

class ChangingNetworkTest : public CHostsTest {
 protected:
  ChangingNetworkTest() : CHostsTest(kPollMs) {}

  pid_t StartService(int host) { return TalixTest::StartService(*mNet, host); }

  bool Ready(int host, int timeoutMs = TalixTest::kServiceReadyTimeoutMs) {
    return TalixTest::ServiceReady(*mNet, host, timeoutMs);
  }

  // Offers of type published by host `publisher` in host `holder`'s trader.
  int Held(int holder, int publisher, const std::string& type) {
    std::vector<TalixTest::tHeldOffer> offers;
    Query(holder, offers, "Host_ID == '" + mNet->HostID(publisher) + "'");
    return static_cast<int>(
        std::count_if(offers.begin(), offers.end(), [&](const auto& o) { return o.type == type; }));
  }

  // Waits until host 1 holds one offer of type0 from host 0, and host 0 one
  // of type1 from host 1.
  bool OffersCross(const std::string& type0, const std::string& type1) {
    return WaitUntil([&] { return Held(1, 0, type0) == 1 && Held(0, 1, type1) == 1; },
                     kConvergeTimeoutMs);
  }

  // Two hosts with their services; host 0 exports Talix_Varos, host 1
  // Talix_Workstations, until each holds the other's offer.
  void StartTwoHostsConverged(int hosts = 2) {
    mNet = std::make_unique<CTestNetwork>(hosts);
    for (int i = 0; i < 2; ++i) mServices.push_back(StartService(i));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(Ready(i)) << "service " << i;
    Export(0, {"Talix_Varos"});
    Export(1, {"Talix_Workstations"});
    ASSERT_TRUE(OffersCross("Talix_Varos", "Talix_Workstations"));
  }

  std::vector<pid_t> mServices;
};

// A service that stops cleanly takes its offers off the other hosts at once;
// a leaving notice for it sent from a third address changes nothing.
TEST_F(ChangingNetworkTest, CleanStopIsSeenAtOnceAndAForgedNoticeIsIgnored) {
  ASSERT_NO_FATAL_FAILURE(StartTwoHostsConverged(3));

  ASSERT_EQ(Output(2, {"control", "leave", mNet->HostID(0)}), "");
  std::this_thread::sleep_for(kQuietCheck);
  EXPECT_EQ(Held(1, 0, "Talix_Varos"), 1) << "a forged leaving notice was taken";

  mNet->Signal(mServices[0], SIGTERM);
  const auto stopped = Clock::now();
  EXPECT_TRUE(WaitUntil([&] { return Held(1, 0, "Talix_Varos") == 0; }, kEarliestExpiryMs - 3000))
      << "host 0's offer stayed on host 1 until the expiry";
  std::cerr << "figure: leave_to_gone_hosts " << MsSince(stopped)
            << " ms (from SIGTERM, polled every " << kPollMs << " ms)\n";
  EXPECT_EQ(mNet->WaitExit(mServices[0], 20000), 0);
  EXPECT_EQ(Held(1, 1, "Talix_Workstations"), 1) << "host 1's own offer";
}

// A service started before its host has an address waits for one and starts
// on it; later, an address that replaces it moves the service (new trader,
// new reference, announced to the other host), while a link and addresses
// that come and go beside it change nothing.
TEST_F(ChangingNetworkTest, ServiceFollowsItsLinksAddress) {
  mNet = std::make_unique<CTestNetwork>(2);
  ASSERT_TRUE(mNet->HostIp(0, {"addr", "flush", "dev", "eth0"}));
  for (int i = 0; i < 2; ++i) mServices.push_back(StartService(i));
  ASSERT_TRUE(Ready(1));
  std::this_thread::sleep_for(kQuietCheck);
  EXPECT_FALSE(Ready(0, 0)) << "host 0 started without an address";
  EXPECT_EQ(mNet->WaitExit(mServices[0], 0), -2) << "host 0's service ended while waiting";

  ASSERT_TRUE(mNet->HostIp(0, {"addr", "add", mNet->Address(0) + "/24", "dev", "eth0"}));
  const auto addressed = Clock::now();
  ASSERT_TRUE(Ready(0));
  std::cerr << "figure: address_to_ready " << MsSince(addressed) << " ms\n";
  EXPECT_EQ(Output(0, {"pref", KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet}), mNet->Address(0));
  Export(1, {"Talix_Workstations"});
  ASSERT_TRUE(WaitUntil([&] { return Held(0, 1, "Talix_Workstations") == 1; }, kConvergeTimeoutMs));

  // Another link with addresses of its own (a VPN, a container bridge). It
  // comes after eth0 in interface order, as such links do on a studio host,
  // so that the applications' host identifier stays eth0's.
  const std::string ior = Output(0, {"ior"});
  ASSERT_TRUE(mNet->HostIp(0, {"link", "add", "tlxvpn0", "index", "60001", "type", "veth", "peer",
                               "tlxvpn1", "index", "60002"}));
  ASSERT_TRUE(mNet->HostIp(0, {"addr", "add", "172.31.77.1/24", "dev", "tlxvpn0"}));
  ASSERT_TRUE(mNet->HostIp(0, {"link", "set", "tlxvpn0", "up"}));
  // And a second address on the chosen link: the stored one is still there.
  ASSERT_TRUE(mNet->HostIp(0, {"addr", "add", "10.77.0.201/24", "dev", "eth0"}));
  std::this_thread::sleep_for(kQuietCheck);
  EXPECT_EQ(Output(0, {"ior"}), ior) << "a change beside the chosen address restarted the ORB";

  // The lease is renewed with another address: the old one goes (with the
  // second one, which the kernel removes with the primary), the new one comes.
  const std::string moved = "10.77.0.101";
  ASSERT_TRUE(mNet->HostIp(0, {"addr", "del", mNet->Address(0) + "/24", "dev", "eth0"}));
  ASSERT_TRUE(mNet->HostIp(0, {"addr", "add", moved + "/24", "dev", "eth0"}));
  const auto changed = Clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string now = Output(0, {"ior"});
        return now.rfind("IOR:", 0) == 0 && now != ior && Ready(0, 0);
      },
      30000))
      << "host 0 still serves from its old address";
  std::cerr << "figure: address_change_to_new_trader " << MsSince(changed) << " ms\n";
  EXPECT_EQ(Output(0, {"pref", KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet}), moved);

  // An offer exported now reaches the other host, and host 0 holds host 1's again.
  Export(0, {"Talix_Varos"});
  EXPECT_TRUE(OffersCross("Talix_Varos", "Talix_Workstations"))
      << "host 1 holds " << Held(1, 0, "Talix_Varos") << " of host 0's offer, host 0 "
      << Held(0, 1, "Talix_Workstations") << " of host 1's";
  std::cerr << "figure: address_change_to_offer_on_other_host " << MsSince(changed) << " ms\n";
  EXPECT_EQ(mNet->WaitExit(mServices[0], 0), -2) << "host 0's service ended";
}

// A host's link deleted and made again (a new interface index, its address
// back a little later): the service waits meanwhile and then serves on the
// new link, joined to the group again.
TEST_F(ChangingNetworkTest, RecreatedLinkServesAgain) {
  ASSERT_NO_FATAL_FAILURE(StartTwoHostsConverged());
  const std::string ior = Output(0, {"ior"});

  ASSERT_TRUE(mNet->RecreateLink(0, false));
  std::this_thread::sleep_for(kQuietCheck);
  ASSERT_TRUE(mNet->HostIp(0, {"addr", "add", mNet->Address(0) + "/24", "dev", "eth0"}));
  const auto addressed = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return Output(0, {"ior"}) != ior && Ready(0, 0); }, 30000))
      << "host 0 did not start again on its re-created link";
  std::cerr << "figure: recreated_link_to_new_trader " << MsSince(addressed) << " ms\n";

  // Pings flow both ways again: host 1 copies host 0's new offer, host 0
  // copies host 1's offer into its new trader.
  Export(0, {"Talix_PX512_Surfaces"});
  EXPECT_TRUE(OffersCross("Talix_PX512_Surfaces", "Talix_Workstations"));
  std::cerr << "figure: recreated_link_to_both_ways " << MsSince(addressed) << " ms\n";
  EXPECT_EQ(mNet->WaitExit(mServices[0], 0), -2) << "host 0's service ended";
}

// A link down for 10 s and up again, then a host paused for 20 s: neither
// drops the host anywhere nor restarts its service's ORB, and afterwards
// offers flow both ways again.
TEST_F(ChangingNetworkTest, LinkDownAWhileAndPausedHostCarryOn) {
  ASSERT_NO_FATAL_FAILURE(StartTwoHostsConverged());
  const std::string ior = Output(0, {"ior"});

  ASSERT_TRUE(mNet->HostIp(0, {"link", "set", "eth0", "down"}));
  std::this_thread::sleep_for(std::chrono::seconds(10));
  ASSERT_TRUE(mNet->HostIp(0, {"link", "set", "eth0", "up"}));
  const auto up = Clock::now();
  EXPECT_EQ(Held(1, 0, "Talix_Varos"), 1) << "host 0 dropped after 10 s down";
  Export(0, {"Talix_PX512_Surfaces"});
  Export(1, {"Firmware_Updates"});
  EXPECT_TRUE(OffersCross("Talix_PX512_Surfaces", "Firmware_Updates"));
  std::cerr << "figure: link_up_to_both_ways " << MsSince(up) << " ms\n";
  EXPECT_EQ(Output(0, {"ior"}), ior) << "the link's return restarted the ORB";

  // Paused for 20 s: host 1 keeps host 0's offers throughout (under the 30 s
  // expiry), and host 0 carries on without a restart. The pause begins right
  // after a ping of host 0 (the one that announced a new offer), so that it
  // stays well inside the expiry on a slow machine too.
  Export(0, {"KoControl_Apps"});
  ASSERT_TRUE(WaitUntil([&] { return Held(1, 0, "KoControl_Apps") == 1; }, kConvergeTimeoutMs));
  mNet->Signal(mServices[0], SIGSTOP);
  const auto paused = Clock::now();
  bool keptThroughout = true;
  while (MsSince(paused) < 20000) {
    if (Held(1, 0, "Talix_Varos") != 1) keptThroughout = false;
    std::this_thread::sleep_for(milliseconds(1000));
  }
  mNet->Signal(mServices[0], SIGCONT);
  EXPECT_TRUE(keptThroughout) << "host 1 dropped the paused host";
  std::this_thread::sleep_for(std::chrono::seconds(10));
  EXPECT_EQ(Held(1, 0, "Talix_Varos"), 1) << "host 0's offer after the pause";
  EXPECT_EQ(Output(0, {"ior"}), ior) << "the pause restarted the ORB";
  EXPECT_EQ(mNet->WaitExit(mServices[0], 0), -2) << "host 0's service ended";
  Export(1, {"Talix_Node_Browsers"});
  EXPECT_TRUE(
      WaitUntil([&] { return Held(0, 1, "Talix_Node_Browsers") == 1; }, kConvergeTimeoutMs));
}

}  // namespace
