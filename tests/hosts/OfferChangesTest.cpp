// Successive offer changes of one host reach the other hosts. Applications
// announce each change through the host's preferences ("Discovery/Instance"),
// which the service reads at every ping while it has written the same store
// itself and other programs of the host come and go; every change must still
// raise the ping instance, so that the other hosts copy the new offers.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestNetwork.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kReadyTimeoutMs = 30000;
// Two ping periods, the time to copy, and room for a loaded machine.
const int kTwoPingsTimeoutMs = 14000 + 16000;
const int kPollMs = 500;

class OfferChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CTestNetwork::Available()) GTEST_SKIP() << "needs root and iproute2";
  }
  void TearDown() override {
    if (mNet && HasFailure()) {
      for (const char* log : {"service0", "service1", "app0", "app1", "app2"}) {
        const std::string text = mNet->ReadLog(log);
        std::cerr << "---- " << log << " ----\n"
                  << text.substr(text.size() > 4000 ? text.size() - 4000 : 0) << "\n";
      }
    }
    mNet.reset();
  }

  void StartService(int host) {
    ASSERT_GT(mNet->Start(host, {TALIX_SERVICE_PATH}, "service" + std::to_string(host)), 0);
    ASSERT_EQ(mNet->Run(host, {TALIX_HOSTS_APP, "ready", std::to_string(kReadyTimeoutMs)}, nullptr,
                        kReadyTimeoutMs + 5000),
              0)
        << "service of host " << host << " not ready";
  }

  // The types of the offers that the trader of host `at` holds for host `of`.
  std::multiset<std::string> TypesOf(int of, int at) {
    std::string out;
    std::multiset<std::string> types;
    if (mNet->Run(at, {TALIX_HOSTS_APP, "query"}, &out) != 0) return types;
    std::istringstream in(out);
    std::string word, type, hostID, rest;
    while (in >> word) {
      if (word != "offer") continue;
      in >> type >> hostID >> rest >> rest;
      if (hostID == mNet->HostID(of)) types.insert(type);
    }
    return types;
  }

  // Polls until host 1 holds exactly `expected` for host 0; false after timeoutMs.
  bool ReachesHostOne(const std::multiset<std::string>& expected, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      if (TypesOf(0, 1) == expected) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
  }

  std::unique_ptr<CTestNetwork> mNet;
};

TEST_F(OfferChangesTest, EveryOfferChangeOfAHostReachesTheOtherHost) {
  mNet = std::make_unique<CTestNetwork>(2);
  // Hosts that have run before: the store exists when the service starts, so
  // the service reads it before its own first writes.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(mNet->Run(i, {TALIX_HOSTS_APP, "pref", "Discovery/Instance", "43"}), 0);
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(StartService(i));

  std::vector<pid_t> apps;
  const auto exportOn0 = [&](const char* type) {
    apps.push_back(
        mNet->Start(0, {TALIX_HOSTS_APP, "export", type}, "app" + std::to_string(apps.size())));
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
    ASSERT_EQ(mNet->Run(0, {TALIX_HOSTS_APP, "pref", "Logging/NetworkEnabled", "0"}), 0);
    change.make();
    EXPECT_TRUE(ReachesHostOne(change.expected, kTwoPingsTimeoutMs));
  }
}

}  // namespace
