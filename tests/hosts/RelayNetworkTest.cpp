// Discovery across a router that forwards unicast only, through talix-relay:
// two subnets, two relays in the first and one in the second, a plain host
// with its service in each. Offers cross once, duplicates stay bounded, a
// stranger's datagrams are not relayed, and a relay that stops and comes
// back takes its subnet's copies away and brings them back.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "HostsTest.h"

namespace {

// A ping period, the copy, and room for a loaded machine.
const int kCrossTimeoutMs = 30000;
// A silent host is dropped 30 s after its last ping, at the next reaping.
const int kExpireTimeoutMs = 60000;
const int kPollMs = 500;
// Hosts: subnet 0 = relays A1, A2 and a plain host; subnet 1 = relay B and a plain host.
enum { kRelayA1, kRelayA2, kHostA, kRelayB, kHostB };
// Datagrams on the far subnet are counted this long.
const int kCountSeconds = 15;
// Each of host A's pings (one per 7 s, one more for an instance change)
// reaches subnet 1 once per relay of subnet 0.
const int kMaxRelayedInWindow = 2 * (kCountSeconds / 7 + 2);

class RelayNetworkTest : public CHostsTest {
 protected:
  RelayNetworkTest() : CHostsTest(kPollMs) {}
  std::vector<std::string> FailureLogs() const override {
    return {"serviceA", "serviceB", "serviceRB", "relayA1", "relayA2", "relayB", "capture"};
  }

  void StartService(int host, const std::string& log, pid_t* started = nullptr) {
    ASSERT_TRUE(StartReadyService(host, started, log)) << log;
  }

  pid_t StartRelay(int host, const std::vector<int>& peers, const std::string& log) {
    std::vector<std::string> argv{TALIX_RELAY, "--interface", mNet->Address(host)};
    for (int peer : peers) argv.insert(argv.end(), {"--peer", mNet->Address(peer)});
    const pid_t pid = mNet->Start(host, argv, log);
    EXPECT_GT(pid, 0);
    EXPECT_TRUE(
        WaitUntil([&] { return mNet->ReadLog(log).find("relaying") != std::string::npos; }, 10000))
        << log << " did not start";
    return pid;
  }

  // Offers of type in host's trader per Host_ID.
  std::map<std::string, int> Copies(int host, const std::string& type) {
    std::map<std::string, int> count;
    std::vector<TalixTest::tHeldOffer> offers;
    if (Query(host, offers))
      for (const auto& o : offers)
        if (o.type == type) ++count[o.hostID];
    return count;
  }

  // Each plain host holds exactly one copy of the other's offer.
  bool CrossedOnce() {
    return Copies(kHostB, "Talix_Varos") == std::map<std::string, int>{{mNet->HostID(kHostA), 1}} &&
           Copies(kHostA, "Talix_Workstations") ==
               std::map<std::string, int>{{mNet->HostID(kHostB), 1}};
  }

  // Stops a relay with SIGTERM; its last line, with its counts.
  std::string StopRelay(pid_t pid, const std::string& log) {
    mNet->Signal(pid, SIGTERM);
    EXPECT_EQ(mNet->WaitExit(pid, 10000), 0) << log;
    return mNet->ReadLog(log);
  }
};

TEST_F(RelayNetworkTest, OffersCrossTheRouterOnceThroughRelays) {
  mNet = std::make_unique<CTestNetwork>(std::vector<int>{3, 2});
  ASSERT_NO_FATAL_FAILURE(StartService(kHostA, "serviceA"));
  ASSERT_NO_FATAL_FAILURE(StartService(kHostB, "serviceB"));
  Export(kHostA, {"Talix_Varos"}, "appA");
  Export(kHostB, {"Talix_Workstations"}, "appB");
  // A full mesh: each relay lists the relays of the other subnet.
  const pid_t a1 = StartRelay(kRelayA1, {kRelayB}, "relayA1");
  const pid_t a2 = StartRelay(kRelayA2, {kRelayB}, "relayA2");
  pid_t b = StartRelay(kRelayB, {kRelayA1, kRelayA2}, "relayB");

  {
    SCOPED_TRACE("offers cross once, in both directions");
    ASSERT_TRUE(WaitUntil([&] { return CrossedOnce(); }, kCrossTimeoutMs));
  }
  {
    SCOPED_TRACE("two relays in subnet 0: bounded duplicates, no storm");
    const pid_t capture =
        mNet->Start(kHostB,
                    {"tshark", "-i", "eth0", "-n", "-l", "-f",
                     "udp dst port 4242 and src host " + mNet->Address(kRelayB), "-T", "fields",
                     "-e", "ip.src", "-a", "duration:" + std::to_string(kCountSeconds)},
                    "capture");
    ASSERT_EQ(mNet->WaitExit(capture, (kCountSeconds + 30) * 1000), 0);
    std::istringstream lines(mNet->ReadLog("capture"));
    std::string line;
    int relayed = 0;
    while (std::getline(lines, line)) relayed += line == mNet->Address(kRelayB);
    EXPECT_GE(relayed, 1);
    EXPECT_LE(relayed, kMaxRelayedInWindow);
    EXPECT_TRUE(CrossedOnce()) << "a duplicate ping made a second copy";
  }
  {
    SCOPED_TRACE("relay B stopped: subnet 1's copies expire; started again: back");
    StopRelay(b, "relayB");
    ASSERT_TRUE(WaitUntil([&] { return Copies(kHostB, "Talix_Varos").empty(); }, kExpireTimeoutMs));
    b = StartRelay(kRelayB, {kRelayA1, kRelayA2}, "relayB2");
    ASSERT_TRUE(WaitUntil([&] { return CrossedOnce(); }, kCrossTimeoutMs));
  }
  {
    SCOPED_TRACE("a unicast ping from an address that is no peer is not relayed");
    // Host B is routed to relay A1 but is not its peer.
    ASSERT_EQ(mNet->Run(kHostB, {TALIX_HOSTS_APP, "unicast-ping", mNet->Address(kRelayA1), "4244",
                                 "02-77-99-99-99-99"}),
              0);
    const std::string a1Log = StopRelay(a1, "relayA1");
    EXPECT_NE(a1Log.find("not-a-peer 1"), std::string::npos) << a1Log;
    EXPECT_EQ(Copies(kHostA, "Talix_Workstations").count("02-77-99-99-99-99"), 0u);
  }
  // No relay ever received a relayed request from a peer: one hop each.
  for (const auto& log : {StopRelay(a2, "relayA2"), StopRelay(b, "relayB2")})
    EXPECT_EQ(log.find("already-relayed"), std::string::npos) << log;
}

// What a service publishes on a network with a relay: in subnet 1, the host
// heard through the relays is marked with the relay that carried its ping
// over unicast, the one in its own subnet is direct, and talix-offers hosts
// says so; the metrics then follow a leaving notice and a reap.
TEST_F(RelayNetworkTest, StatusMarksRelayedAndDirectHostsAndMetricsFollowTheEvents) {
  // Subnet 0: relay host RA and host A; subnet 1: relay host RB (also running
  // a service) and host B.
  enum { kRA, kA, kRB, kB };
  mNet = std::make_unique<CTestNetwork>(std::vector<int>{2, 2});
  pid_t serviceA = 0, serviceRB = 0;
  ASSERT_NO_FATAL_FAILURE(StartService(kA, "serviceA", &serviceA));
  ASSERT_NO_FATAL_FAILURE(StartService(kB, "serviceB"));
  ASSERT_NO_FATAL_FAILURE(StartService(kRB, "serviceRB", &serviceRB));
  Export(kA, {"Talix_Varos"}, "appA");
  StartRelay(kRA, {kRB}, "relayA1");
  StartRelay(kRB, {kRA}, "relayB");

  const std::string folder = mNet->ConfigHome(kB) + "/talix/";
  auto statusOfB = [&] {
    std::ifstream in(folder + "status.json");
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
  };
  auto hostIn = [](const nlohmann::json& status, const std::string& id) {
    if (status.is_discarded() || !status.contains("hosts")) return nlohmann::json::object();
    for (const auto& host : status["hosts"])
      if (host.value("host_id", "") == id) return host;
    return nlohmann::json::object();
  };
  const std::string idA = mNet->HostID(kA), idRB = mNet->HostID(kRB);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const nlohmann::json status = statusOfB();
        return hostIn(status, idA).value("replicated", false) &&
               hostIn(status, idRB).value("replicated", false);
      },
      kCrossTimeoutMs))
      << statusOfB().dump(1);
  const nlohmann::json status = statusOfB();
  const nlohmann::json relayed = hostIn(status, idA), direct = hostIn(status, idRB);
  EXPECT_EQ(relayed["relay"], mNet->Address(kRA) + ":4244") << relayed.dump();
  EXPECT_EQ(relayed["source"], mNet->Address(kRB)) << relayed.dump();
  EXPECT_EQ(relayed["trader"].get<std::string>().rfind(mNet->Address(kA) + ":", 0), 0u)
      << relayed.dump();
  EXPECT_TRUE(direct["relay"].is_null()) << direct.dump();
  EXPECT_EQ(direct["source"], mNet->Address(kRB)) << direct.dump();

  std::string hosts;
  ASSERT_EQ(mNet->Run(kB, {TALIX_OFFERS, "hosts"}, &hosts), 0);
  EXPECT_NE(hosts.find(idA + " Talix_Varos=1 (via " + mNet->Address(kRA) + ":4244, heard "),
            std::string::npos)
      << hosts;

  // The metrics of host B, sample by sample (name and labels, then the value).
  const std::string uid = "uid=\"" + std::to_string(::getuid()) + "\"";
  auto metricOfB = [&](const std::string& name, const std::string& labels = "") {
    std::ifstream in(folder + "discovery.prom");
    const std::string prefix = name + "{" + uid + labels + "} ";
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0) return std::stod(line.substr(prefix.size()));
    return -1.0;
  };
  // A leaving notice (host A stops cleanly), then a reap (host RB's service
  // is killed and falls silent).
  const double noticesBefore =
      std::max(0.0, metricOfB("talix_discovery_leaving_notices_total", ",direction=\"received\""));
  mNet->Signal(serviceA, SIGTERM);
  mNet->Signal(serviceRB, SIGKILL);
  EXPECT_TRUE(WaitUntil(
      [&] {
        return metricOfB("talix_discovery_leaving_notices_total", ",direction=\"received\"") >
                   noticesBefore &&
               metricOfB("talix_discovery_hosts_reaped_total") >= 1 &&
               metricOfB("talix_discovery_hosts_linked") == 0;
      },
      kExpireTimeoutMs + 15000))
      << mNet->ReadLog("serviceB");
  EXPECT_GE(metricOfB("talix_discovery_pings_received_total"), 2);
  EXPECT_GE(metricOfB("talix_discovery_pings_sent_total"), 1);
  EXPECT_GE(metricOfB("talix_discovery_replications_total", ",result=\"complete\""), 2);
  EXPECT_GE(metricOfB("talix_discovery_replication_duration_seconds_count"), 2);
  EXPECT_EQ(metricOfB("talix_discovery_hosts_reaped_total"), 1);
  EXPECT_EQ(metricOfB("talix_discovery_generation"), 1);
}

}  // namespace
