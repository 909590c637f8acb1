// The discovery service under hostile traffic: while two real hosts are
// converged, a third namespace floods the discovery group with malformed
// datagrams, incomplete messages, pings with bad identifiers and bad trader
// references, and pings from thousands of fake hosts. The services survive,
// their memory stays bounded, the real hosts keep each other's offers and the
// fake hosts' copies go away once those hosts fall silent.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HostsTest.h"

namespace {

const int kConvergeTimeoutMs = 30000;  // two ping periods, copying, a loaded machine
const int kHostileSeconds = 30;
const int kFakeIDs = 3000;
// A host is dropped 30 s after its last handled ping, at the next own ping
// (7 s), and the queues may still hold the flood's pings for a while.
// Pings from the flood that name silent traders hold a worker for a whole call
// timeout each, so the queued backlog can take minutes to drain after the flood.
const int kFakeGoneTimeoutMs = 180000;
// Resident memory may grow by the flood's working set, not with its length.
const long kMaxRssGrowthKiB = 64 * 1024;

const int kRealHosts = 2;
const int kSender = 2;  // the hostile namespace

class HostileNetworkTest : public CHostsTest {
 protected:
  std::vector<std::string> FailureLogs() const override {
    return {"service0", "service1", "hostile"};
  }
};

TEST_F(HostileNetworkTest, ServicesSurviveAHostileSenderAndForgetItsFakeHosts) {
  mNet = std::make_unique<CTestNetwork>(3);
  std::vector<pid_t> services;
  for (int i = 0; i < kRealHosts; ++i) {
    services.push_back(-1);
    ASSERT_TRUE(StartReadyService(i, &services.back()));
  }
  Export(0, {"Talix_Varos"});
  Export(1, {"Talix_Workstations"});
  const std::map<std::string, std::multiset<std::string>> expected{
      {mNet->HostID(0), {"Talix_Varos"}}, {mNet->HostID(1), {"Talix_Workstations"}}};
  auto exactlyReal = [&] {
    for (int i = 0; i < kRealHosts; ++i)
      if (TypesByHost(i) != expected) return false;
    return true;
  };
  ASSERT_TRUE(WaitUntil(exactlyReal, kConvergeTimeoutMs)) << "no convergence before the flood";

  std::vector<long> before;
  for (pid_t pid : services) before.push_back(TalixTest::ResidentKiB(pid));

  std::string out;
  const int rc = mNet->Run(kSender,
                           {TALIX_FAKE_HOSTS, "hostile", mNet->Address(kSender),
                            std::to_string(kHostileSeconds), std::to_string(kFakeIDs)},
                           &out, (kHostileSeconds + 30) * 1000);
  EXPECT_EQ(rc, 0) << out;
  std::cout << "hostile sender: " << out;

  for (int i = 0; i < kRealHosts; ++i) {
    ASSERT_EQ(mNet->WaitExit(services[i], 0), -2) << "service " << i << " ended";
    const long after = TalixTest::ResidentKiB(services[i]);
    std::cout << "service " << i << " resident " << before[i] << " KiB before, " << after
              << " KiB after the flood\n";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (A sanitizer's quarantine and shadow memory make the figure meaningless.)
    EXPECT_LT(after - before[i], kMaxRssGrowthKiB) << "service " << i;
#endif
  }

  // The flood reached the engines: fake hosts with offers were copied.
  size_t fakes = 0;
  for (const auto& held : TypesByHost(0))
    if (expected.count(held.first) == 0) ++fakes;
  EXPECT_GT(fakes, 0u) << "no fake host was copied";

  // The fake hosts fall silent: their copies go, the real hosts' offers stay
  // (or come back with the next pings if the flood delayed them).
  EXPECT_TRUE(WaitUntil(exactlyReal, kFakeGoneTimeoutMs))
      << "fake copies stayed or real offers were lost; host 0 holds copies of "
      << TypesByHost(0).size() << " hosts, host 1 of " << TypesByHost(1).size();
  for (int i = 0; i < kRealHosts; ++i) {
    EXPECT_EQ(mNet->WaitExit(services[i], 0), -2) << "service " << i << " ended";
    EXPECT_EQ(mNet->Run(i, {TALIX_HOSTS_APP, "ready", "1000"}), 0);
  }
}

}  // namespace
