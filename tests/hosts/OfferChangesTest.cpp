// Successive offer changes of one host reach the other hosts. Applications
// announce each change through the host's preferences ("Discovery/Instance"),
// which the service watches while it has written the same store itself and
// other programs of the host come and go, and through the trader itself;
// every change must still raise the ping instance, so that the other hosts
// copy the new offers.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HostsTest.h"
#include "platform/KoPrefKeys.h"

namespace {

// Two ping periods, the time to copy, and room for a loaded machine.
const int kTwoPingsTimeoutMs = 14000 + 16000;
const int kPollMs = 500;
// A change announced at once is copied long before the next periodic ping.
const int kOnePingPeriodMs = 7000;

class OfferChangesTest : public CHostsTest {
 protected:
  OfferChangesTest() : CHostsTest(kPollMs) {}
  std::vector<std::string> FailureLogs() const override {
    return {"service0", "service1", "app0", "app1", "app2"};
  }

  // The types of the offers that the trader of host `at` holds for host `of`.
  std::multiset<std::string> TypesOf(int of, int at) { return TypesByHost(at)[mNet->HostID(of)]; }

  // Polls until host 1 holds exactly `expected` for host 0; false after timeoutMs.
  bool ReachesHostOne(const std::multiset<std::string>& expected, int timeoutMs) {
    return WaitUntil([&] { return TypesOf(0, 1) == expected; }, timeoutMs);
  }
};

TEST_F(OfferChangesTest, EveryOfferChangeOfAHostReachesTheOtherHost) {
  mNet = std::make_unique<CTestNetwork>(2);
  // Hosts that have run before: the store exists when the service starts, so
  // the service reads it before its own first writes.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(mNet->Run(i, {TALIX_HOSTS_APP, "pref", KoPrefKeys::kDiscoveryInstance, "43"}), 0);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(StartReadyService(i));

  std::vector<pid_t> apps;
  const auto exportOn0 = [&](const char* type) {
    apps.push_back(Export(0, {type}, "app" + std::to_string(apps.size())));
  };
  struct Change {
    const char* what;
    std::function<void()> make;
    std::multiset<std::string> expected;
  };
  const Change changes[] = {
      {"first export", [&] { exportOn0("Talix_Varos"); }, {"Talix_Varos"}},
      {"second export",
       [&] { exportOn0("Talix_Workstations"); },
       {"Talix_Varos", "Talix_Workstations"}},
      {"withdrawal",
       [&] {
         mNet->Signal(apps[0], SIGTERM);
         EXPECT_EQ(mNet->WaitExit(apps[0], 15000), 0);
       },
       {"Talix_Workstations"}},
      {"third export",
       [&] { exportOn0("Talix_PX512_Surfaces"); },
       {"Talix_PX512_Surfaces", "Talix_Workstations"}},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.what);
    // Short-lived programs of the host write the store too (here the user
    // sets a preference); the last one to close takes itself for the store's
    // only user unless every long-lived reader holds its locks.
    ASSERT_EQ(mNet->Run(0, {TALIX_HOSTS_APP, "pref", KoPrefKeys::kLoggingNetworkEnabled, "0"}), 0);
    change.make();
    EXPECT_TRUE(ReachesHostOne(change.expected, kTwoPingsTimeoutMs));
  }
}

// A client that writes the trader without the library (no preference
// written, no Offer_ID stamp) is announced all the same, and at once: each of
// its changes reaches the other host well within one ping period, where it
// used to wait for a change of the preference that never came.
TEST_F(OfferChangesTest, ChangesOfAClientWithoutTheLibraryReachTheOtherHostAtOnce) {
  mNet = std::make_unique<CTestNetwork>(2);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(StartReadyService(i));
  // An offer through the library first: host 1 has copied host 0 once.
  Export(0, {"Talix_Workstations"});
  ASSERT_TRUE(ReachesHostOne({"Talix_Workstations"}, kTwoPingsTimeoutMs));

  const pid_t raw = TalixTest::StartHostsApp(*mNet, 0, {"raw-offer", "Talix_Varos"}, "app1");
  const auto renamedOnHostOne = [&] {
    std::vector<TalixTest::tHeldOffer> offers;
    Query(1, offers, "User_Assigned_Name == 'renamed'");
    return std::any_of(offers.begin(), offers.end(),
                       [&](const auto& o) { return o.hostID == mNet->HostID(0); });
  };
  EXPECT_TRUE(ReachesHostOne({"Talix_Varos", "Talix_Workstations"}, kOnePingPeriodMs))
      << "raw export";
  mNet->Signal(raw, SIGUSR1);
  EXPECT_TRUE(WaitUntil(renamedOnHostOne, kOnePingPeriodMs)) << "raw modification";
  mNet->Signal(raw, SIGTERM);
  EXPECT_TRUE(ReachesHostOne({"Talix_Workstations"}, kOnePingPeriodMs)) << "raw withdrawal";
  EXPECT_EQ(mNet->WaitExit(raw, 15000), 0);
}

}  // namespace
