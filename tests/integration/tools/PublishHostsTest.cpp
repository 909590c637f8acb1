// talix-publish and `talix-offers hosts` / `watch --hosts` on a network of two
// test hosts, each running its own discovery service: an offer published on
// one host shows on the other as that host, and goes when the tool stops.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestNetwork.h"
#include "platform/KoPrefKeys.h"
#include "support/WaitUntil.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kService = TALIX_SERVICE_PATH;
const std::string kOffers = TALIX_OFFERS_PATH;
const std::string kPublish = TALIX_PUBLISH_PATH;
const std::string kCtl = TALIX_DISCOVERYCTL_PATH;
const std::string kHostsApp = TALIX_HOSTS_APP;

// The service needs a few seconds to publish its trader; a copy needs up to
// two ping periods (7 s each) and the time to copy on a loaded machine.
const int kReadyTimeoutMs = 30000;
const int kConvergeTimeoutMs = 14000 + 16000;
const auto kPollStep = std::chrono::milliseconds(500);
const int kStopTimeoutMs = 15000;
// A restart ends the generation within 10 s and starts the next one.
const int kRestartTimeoutMs = 45000;

// The line of `talix-offers hosts` that names hostId, or the empty text.
std::string lineOf(const std::string& text, const std::string& hostId) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.find(" " + hostId + " ") != std::string::npos) return line;
  return std::string();
}

class PublishHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CTestNetwork::Available()) GTEST_SKIP() << "needs root and iproute2";
    mNet = std::make_unique<CTestNetwork>(2);
    for (int host = 0; host < 2; ++host) {
      ASSERT_GT(mNet->Start(host, {kService}, "service" + std::to_string(host)), 0);
      ASSERT_TRUE(waitFor(kReadyTimeoutMs,
                          [this, host] {
                            return mNet->Run(host, {kOffers, "types", "--timeout", "1000"}) == 0;
                          }))
          << "service of host " << host << " not ready\n"
          << mNet->ReadLog("service" + std::to_string(host));
    }
  }

  void TearDown() override {
    if (mNet && HasFailure())
      for (const char* log : {"service0", "service1", "publish0", "watch1"})
        std::cerr << "---- " << log << " ----\n" << mNet->ReadLog(log) << "\n";
    mNet.reset();
  }

  bool waitFor(int timeoutMs, const std::function<bool()>& done) {
    return TalixTest::WaitUntil(done, std::chrono::milliseconds(timeoutMs), kPollStep);
  }

  std::string hosts(int host, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{kOffers, "hosts"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::string out;
    mNet->Run(host, argv, &out);
    return out;
  }

  std::unique_ptr<CTestNetwork> mNet;
};

TEST_F(PublishHostsTest, PublishedOfferShowsItsHostEverywhereUntilTheToolStops) {
  const std::string publisher = mNet->HostID(0);
  const pid_t watch = mNet->Start(1, {kOffers, "watch", "--hosts", "--interval", "300"}, "watch1");
  const pid_t publish =
      mNet->Start(0, {kPublish, "Talix_Varos", "User_Assigned_Name=desk one"}, "publish0");
  ASSERT_TRUE(waitFor(kReadyTimeoutMs, [&] {
    return mNet->ReadLog("publish0").find("published Talix_Varos ") != std::string::npos;
  }));

  // This host sees its own offer as local at once ...
  EXPECT_NE(lineOf(hosts(0), publisher).find(" Talix_Varos=1 [local]"), std::string::npos)
      << hosts(0);
  // ... the other host once it has copied it, with the application's properties.
  ASSERT_TRUE(waitFor(kConvergeTimeoutMs, [&] {
    return lineOf(hosts(1), publisher).find(" Talix_Varos=1") != std::string::npos;
  })) << hosts(1);
  EXPECT_EQ(lineOf(hosts(1), publisher).find("[local]"), std::string::npos);
  const nlohmann::json json = nlohmann::json::parse(hosts(1, {"--json"}));
  bool found = false;
  for (const auto& entry : json.at("hosts"))
    if (entry.at("host_id") == publisher) {
      found = true;
      EXPECT_EQ(entry.at("offers"), nlohmann::json({{"Talix_Varos", 1}}));
      EXPECT_FALSE(entry.at("local").get<bool>());
      EXPECT_FALSE(entry.at("host").get<std::string>().empty());
    }
  EXPECT_TRUE(found) << json.dump();
  std::string list;
  mNet->Run(1, {kOffers, "list", "Talix_Varos", "--host", publisher}, &list);
  EXPECT_NE(list.find("User_Assigned_Name = desk one"), std::string::npos) << list;

  // Stopping the tool withdraws the offer and announces it: the host departs.
  // SIGHUP (a closed terminal or ssh session) stops it like SIGTERM or Ctrl-C.
  mNet->Signal(publish, SIGHUP);
  EXPECT_EQ(mNet->WaitExit(publish, kStopTimeoutMs), 0);
  EXPECT_NE(mNet->ReadLog("publish0").find("withdrawn Talix_Varos "), std::string::npos);
  EXPECT_TRUE(lineOf(hosts(0), publisher).empty()) << hosts(0);
  EXPECT_TRUE(waitFor(kConvergeTimeoutMs, [&] { return lineOf(hosts(1), publisher).empty(); }))
      << hosts(1);

  std::this_thread::sleep_for(std::chrono::seconds(1));
  mNet->Signal(watch, SIGTERM);
  EXPECT_EQ(mNet->WaitExit(watch, kStopTimeoutMs), 0);
  const std::string events = mNet->ReadLog("watch1");
  const size_t arrived = events.find("+ " + publisher + " ");
  const size_t departed = events.find("- " + publisher + " ");
  EXPECT_NE(arrived, std::string::npos) << events;
  EXPECT_NE(departed, std::string::npos) << events;
  EXPECT_LT(arrived, departed) << events;
}

// A ForceShutdown gives every service a new, empty trader: the tool exports
// its offer into the new one, and the other host copies it again.
TEST_F(PublishHostsTest, PublishedOfferReturnsAfterTheServicesRestart) {
  const std::string publisher = mNet->HostID(0);
  const pid_t publish = mNet->Start(0, {kPublish, "Talix_Varos"}, "publish0");
  const auto published = [this] {
    const std::string log = mNet->ReadLog("publish0");
    std::size_t count = 0;
    for (std::size_t at = log.find("published Talix_Varos "); at != std::string::npos;
         at = log.find("published Talix_Varos ", at + 1))
      ++count;
    return count;
  };
  ASSERT_TRUE(waitFor(kReadyTimeoutMs, [&] { return published() == 1; }));

  ASSERT_EQ(mNet->Run(0, {kCtl, "restart"}), 0);
  EXPECT_TRUE(waitFor(kRestartTimeoutMs, [&] { return published() == 2; }))
      << mNet->ReadLog("publish0");
  EXPECT_TRUE(waitFor(kReadyTimeoutMs, [&] {
    return lineOf(hosts(0), publisher).find(" Talix_Varos=1 [local]") != std::string::npos;
  })) << hosts(0);
  EXPECT_TRUE(waitFor(kConvergeTimeoutMs, [&] {
    return lineOf(hosts(1), publisher).find(" Talix_Varos=1") != std::string::npos;
  })) << hosts(1);

  mNet->Signal(publish, SIGTERM);
  EXPECT_EQ(mNet->WaitExit(publish, kStopTimeoutMs), 0);
}

// The host's address changes (here only its preference, with the new address
// added beside the old one, so that the service keeps serving): the tool
// starts its ORB again there, and the copy on the other host names the new
// address and answers a call.
TEST_F(PublishHostsTest, PublishedObjectIsCalledAtTheHostsNewAddress) {
  const std::string publisher = mNet->HostID(0);
  const std::string newAddress = "10.77.0.101";
  const pid_t publish = mNet->Start(0, {kPublish, "Talix_Varos"}, "publish0");
  const auto calls = [&] {
    std::string out;
    mNet->Run(1, {kHostsApp, "call", "Talix_Varos", publisher}, &out);
    return out;
  };
  ASSERT_TRUE(waitFor(kConvergeTimeoutMs, [&] {
    return calls() == "answered " + mNet->Address(0) + "\n";
  })) << calls();

  ASSERT_EQ(mNet->Run(0, {"ip", "addr", "add", newAddress + "/24", "dev", "eth0"}), 0);
  ASSERT_EQ(
      mNet->Run(0, {kHostsApp, "pref", KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet, newAddress}),
      0);
  EXPECT_TRUE(
      waitFor(kConvergeTimeoutMs, [&] { return calls() == "answered " + newAddress + "\n"; }))
      << calls() << mNet->ReadLog("publish0");

  mNet->Signal(publish, SIGTERM);
  EXPECT_EQ(mNet->WaitExit(publish, kStopTimeoutMs), 0);
}

// The host's address really changes (the old one goes and a new one comes on
// the same link, in either order, as a renewed lease with a new address): the
// service follows with a new generation on the new address, and the tool with
// a new ORB and object there; the other host calls it.
TEST_F(PublishHostsTest, PublishedObjectIsCalledAfterTheHostsAddressChanges) {
  const std::string publisher = mNet->HostID(0);
  const pid_t publish = mNet->Start(0, {kPublish, "Talix_Varos"}, "publish0");
  const auto calls = [&] {
    std::string out;
    mNet->Run(1, {kHostsApp, "call", "Talix_Varos", publisher}, &out);
    return out;
  };
  const struct {
    const char* from;
    const char* to;
    bool addFirst;
  } changes[] = {
      {"", "10.77.0.102", false},  // "": the host's first address
      {"10.77.0.102", "10.77.0.103", true},
  };
  // A lease renewed the other way round adds the new address beside the old
  // one first; the old one then goes and the new one must stay.
  ASSERT_EQ(mNet->Run(0, {"sysctl", "-qw", "net.ipv4.conf.eth0.promote_secondaries=1"}), 0);
  for (const auto& c : changes) {
    const std::string oldAddress = *c.from ? c.from : mNet->Address(0);
    const std::string newAddress = c.to;
    SCOPED_TRACE(oldAddress + " -> " + newAddress);
    ASSERT_TRUE(waitFor(kRestartTimeoutMs, [&] {
      return calls() == "answered " + oldAddress + "\n";
    })) << calls();
    const std::vector<std::string> add = {"ip", "addr", "add", newAddress + "/24", "dev", "eth0"};
    const std::vector<std::string> del = {"ip", "addr", "del", oldAddress + "/24", "dev", "eth0"};
    ASSERT_EQ(mNet->Run(0, c.addFirst ? add : del), 0);
    ASSERT_EQ(mNet->Run(0, c.addFirst ? del : add), 0);
    EXPECT_TRUE(
        waitFor(kRestartTimeoutMs, [&] { return calls() == "answered " + newAddress + "\n"; }))
        << calls() << mNet->ReadLog("publish0") << mNet->ReadLog("service0");
  }

  mNet->Signal(publish, SIGTERM);
  EXPECT_EQ(mNet->WaitExit(publish, kStopTimeoutMs), 0);
}

TEST_F(PublishHostsTest, TtlEndsThePublicationAndAnUnknownTypeIsRefused) {
  std::string out;
  EXPECT_EQ(mNet->Run(0, {kPublish, "--ttl", "1", "Node_Observers"}, &out), 0);
  EXPECT_NE(out.find("published Node_Observers "), std::string::npos) << out;
  EXPECT_NE(out.find("withdrawn Node_Observers "), std::string::npos) << out;
  EXPECT_TRUE(lineOf(hosts(0), mNet->HostID(0)).empty()) << hosts(0);

  EXPECT_EQ(mNet->Run(0, {kPublish, "--ttl", "1", "No_Such_Type"}), 1);
  EXPECT_TRUE(hosts(0).empty());
}

}  // namespace
