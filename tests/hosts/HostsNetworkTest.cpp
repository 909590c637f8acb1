// The discovery service on a studio network of test hosts: every trader holds
// the offers of every host, follows their changes, drops silent hosts, and
// survives a restart of every ORB.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "HostsTest.h"
#include "platform/KoPrefKeys.h"

namespace {

using Clock = std::chrono::steady_clock;

// Two ping periods, the time to copy, and room for a loaded machine.
const int kConvergeTimeoutMs = 14000 + 16000;
// More than one ping period: every instance change pending has been sent.
constexpr std::chrono::seconds kSettle{9};

// What the traders hold once StartTwoHostsConverged is done: per host, the types of its offers.
const std::vector<std::multiset<std::string>> kTwoHostsOffers{{"Talix_Varos"},
                                                              {"Talix_Workstations"}};

using TalixTest::tHeldOffer;

class HostsNetworkTest : public CHostsTest {
 protected:
  void StartNetwork(int hosts) {
    mNet = std::make_unique<CTestNetwork>(hosts);
    mServices.assign(hosts, -1);
  }

  // Starts the host's service and waits until it is ready.
  void StartService(int host) { ASSERT_TRUE(StartReadyService(host, &mServices[host])); }

  // Two hosts with their services, Talix_Varos exported on host 0 and
  // Talix_Workstations on host 1, until both traders hold kTwoHostsOffers.
  // *app0 (when given) is host 0's application.
  void StartTwoHostsConverged(pid_t* app0 = nullptr) {
    StartNetwork(2);
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(StartService(i));
    const pid_t app = Export(0, {"Talix_Varos"});
    if (app0) *app0 = app;
    Export(1, {"Talix_Workstations"});
    ASSERT_TRUE(WaitUntil([&] { return Converged(kTwoHostsOffers); }, kConvergeTimeoutMs));
  }

  // Every Talix_Varos offer of the host's trader that matches constr, read past
  // the 128 that one answer holds (offer ids rise in export order, the
  // answer's order); nullopt when a query failed.
  std::optional<std::vector<tHeldOffer>> AllVaros(int host, const std::string& constr) {
    std::vector<tHeldOffer> all;
    std::string after;
    for (int page = 0; page < 10; ++page) {
      std::vector<tHeldOffer> offers;
      if (!Query(host, offers,
                 after.empty() ? constr : "(" + constr + ") and Offer_ID > '" + after + "'"))
        return std::nullopt;
      std::size_t added = 0;
      for (const tHeldOffer& o : offers) {
        if (o.type != "Talix_Varos") continue;
        all.push_back(o);
        after = o.offerID;
        ++added;
      }
      if (added < 128) break;
    }
    return all;
  }

  // Every host's trader holds exactly expected[j] for every host j.
  bool Converged(const std::vector<std::multiset<std::string>>& expected) {
    for (int i = 0; i < mNet->HostCount(); ++i) {
      auto byHost = TypesByHost(i);
      for (int j = 0; j < mNet->HostCount(); ++j) {
        auto it = byHost.find(mNet->HostID(j));
        const std::multiset<std::string> held =
            it == byHost.end() ? std::multiset<std::string>() : it->second;
        if (held != expected[j]) return false;
      }
    }
    return true;
  }

  std::vector<pid_t> mServices;
};

TEST_F(HostsNetworkTest, OffersReachEveryHostAndFollowChanges) {
  StartNetwork(3);
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(StartService(i));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Output(i, {"hostid"}), mNet->HostID(i));

  std::vector<pid_t> apps;
  const auto exported = Clock::now();
  for (int i = 0; i < 3; ++i) apps.push_back(Export(i, {"Talix_Varos", "Talix_Workstations"}));
  const std::vector<std::multiset<std::string>> two(3, {"Talix_Varos", "Talix_Workstations"});
  ASSERT_TRUE(WaitUntil([&] { return Converged(two); }, kConvergeTimeoutMs));
  RecordProperty(
      "converged_after_export_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - exported).count()));

  // Each copy carries its publisher's Host_ID and its own Offer_ID: every
  // Offer_ID of one trader names a different offer.
  for (int i = 0; i < 3; ++i) {
    std::vector<tHeldOffer> offers;
    ASSERT_TRUE(Query(i, offers));
    std::set<std::string> ids;
    for (const auto& o : offers) {
      EXPECT_NE(o.offerID, "-");
      ids.insert(o.offerID);
    }
    EXPECT_EQ(ids.size(), offers.size()) << "host " << i;
  }

  // Host 0: another application exports, the first one withdraws its offers.
  Export(0, {"Talix_PX512_Surfaces"});
  mNet->Signal(apps[0], SIGTERM);
  EXPECT_EQ(mNet->WaitExit(apps[0], 15000), 0);
  std::vector<std::multiset<std::string>> changed = two;
  changed[0] = {"Talix_PX512_Surfaces"};
  EXPECT_TRUE(WaitUntil([&] { return Converged(changed); }, kConvergeTimeoutMs));
}

TEST_F(HostsNetworkTest, SilentHostIsDroppedAndComesBack) {
  ASSERT_NO_FATAL_FAILURE(StartTwoHostsConverged());
  const auto& expected = kTwoHostsOffers;

  mNet->Signal(mServices[0], SIGKILL);
  const auto killed = Clock::now();
  ASSERT_TRUE(WaitUntil([&] { return TypesByHost(1).count(mNet->HostID(0)) == 0; }, 60000));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - killed).count();
  RecordProperty("dropped_after_kill_s", static_cast<int>(seconds));
  // Dropped 30 s after its last handled ping, found at the next own ping.
  EXPECT_GE(seconds, 23);
  EXPECT_LE(seconds, 42);
  // Host 1's own offer stays.
  EXPECT_EQ(TypesByHost(1)[mNet->HostID(1)], std::multiset<std::string>{"Talix_Workstations"});

  // Host 0 comes back with a new trader and a new application.
  ASSERT_NO_FATAL_FAILURE(StartService(0));
  Export(0, {"Talix_Varos"});
  EXPECT_TRUE(WaitUntil([&] { return Converged(expected); }, kConvergeTimeoutMs));
}

TEST_F(HostsNetworkTest, ForceShutdownStartsANewGenerationEverywhere) {
  ASSERT_NO_FATAL_FAILURE(StartTwoHostsConverged());
  const auto& expected = kTwoHostsOffers;

  const std::string ior0 = Output(0, {"ior"});
  const std::string ior1 = Output(1, {"ior"});
  ASSERT_EQ(ior0.rfind("IOR:", 0), 0u);
  ASSERT_EQ(Output(1, {"control", "shutdown"}), "");

  // Both services notice within one supervision period and publish a new,
  // empty trader.
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string a = Output(0, {"ior"}), b = Output(1, {"ior"});
        return a.rfind("IOR:", 0) == 0 && b.rfind("IOR:", 0) == 0 && a != ior0 && b != ior1;
      },
      30000));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(mNet->WaitExit(mServices[i], 0), -2) << "service " << i << " ended";
    EXPECT_EQ(mNet->Run(i, {TALIX_HOSTS_APP, "ready", "1000"}), 0);
  }

  // The applications export again into the new traders; the network converges.
  Export(0, {"Talix_Varos"});
  Export(1, {"Talix_Workstations"});
  EXPECT_TRUE(WaitUntil([&] { return Converged(expected); }, kConvergeTimeoutMs));
}

TEST_F(HostsNetworkTest, SecondServiceOnAHostExitsAtOnce) {
  StartNetwork(1);
  ASSERT_NO_FATAL_FAILURE(StartService(0));
  const std::string ior = Output(0, {"ior"});
  const pid_t second = mNet->Start(0, {TALIX_SERVICE_PATH}, "second0");
  EXPECT_EQ(mNet->WaitExit(second, 5000), 0);
  EXPECT_EQ(Output(0, {"ior"}), ior);
  EXPECT_EQ(mNet->WaitExit(mServices[0], 0), -2) << "first service ended";

  // SIGTERM stops the service cleanly with status 0.
  mNet->Signal(mServices[0], SIGTERM);
  EXPECT_EQ(mNet->WaitExit(mServices[0], 20000), 0);
}

TEST_F(HostsNetworkTest, DeadApplicationOfferIsWithdrawnEverywhere) {
  pid_t app = -1;
  ASSERT_NO_FATAL_FAILURE(StartTwoHostsConverged(&app));

  mNet->Signal(app, SIGKILL);
  // A single failed test does not withdraw: the offer is still there shortly
  // after the kill (the fourth consecutive failure takes about four pings).
  std::this_thread::sleep_for(std::chrono::seconds(8));
  EXPECT_EQ(TypesByHost(0)[mNet->HostID(0)], std::multiset<std::string>{"Talix_Varos"});

  const std::vector<std::multiset<std::string>> gone{{}, {"Talix_Workstations"}};
  EXPECT_TRUE(WaitUntil([&] { return Converged(gone); }, 60000));
}

// A host whose service alone starts a new generation (the shutdown reaches it
// only) holds every other host's offers again in its new trader, although no
// other host's instance number changed.
TEST_F(HostsNetworkTest, HostRestartedAloneGetsEveryOtherHostBack) {
  ASSERT_NO_FATAL_FAILURE(StartTwoHostsConverged());
  const auto& expected = kTwoHostsOffers;
  // The export's new instance number goes out with the ping after the one that
  // may have carried the copy so far: let it pass, so that nothing but the
  // restart can make host 0 copy host 1 again.
  std::this_thread::sleep_for(kSettle);
  ASSERT_TRUE(Converged(expected));

  const std::string ior0 = Output(0, {"ior"});
  const std::string ior1 = Output(1, {"ior"});
  ASSERT_EQ(Output(0, {"control", "shutdown", "local"}), "");
  const auto shutdown = Clock::now();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string now = Output(0, {"ior"});
        return now.rfind("IOR:", 0) == 0 && now != ior0;
      },
      30000));
  const auto generation = Clock::now();
  std::cerr << "host 0's new trader "
            << std::chrono::duration_cast<std::chrono::seconds>(generation - shutdown).count()
            << " s after the shutdown\n";
  EXPECT_TRUE(WaitUntil(
      [&] {
        return TypesByHost(0)[mNet->HostID(1)] == std::multiset<std::string>{"Talix_Workstations"};
      },
      kConvergeTimeoutMs));
  std::cerr << "host 0 held host 1's offer again "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - generation).count()
            << " s after its new trader\n";
  EXPECT_EQ(Output(1, {"ior"}), ior1) << "the shutdown reached host 1 too";
}

// Host 1 publishes 130 offers of one type, host 0 130 live ones of the same
// type and then one whose application is killed: host 0 copies all 130 of
// host 1 (more than one answer holds), and withdraws the dead offer although
// it lies beyond the first 128 of its type, filtered by host or not.
TEST_F(HostsNetworkTest, DeadOfferBehindManyCopiesOfItsTypeIsWithdrawn) {
  StartNetwork(2);
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(StartService(i));
  const std::vector<std::string> many(130, "Talix_Varos");
  Export(1, many);
  Export(0, many);
  const std::string byHost0 = "Host_ID == '" + mNet->HostID(0) + "'";
  const std::string byHost1 = "Host_ID == '" + mNet->HostID(1) + "'";
  auto count = [&](const std::string& constr) -> long {
    const auto offers = AllVaros(0, constr);
    return offers ? static_cast<long>(offers->size()) : -1;
  };
  ASSERT_TRUE(WaitUntil([&] { return count(byHost1) == 130 && count(byHost0) == 130; },
                        kConvergeTimeoutMs));

  const pid_t app = Export(0, {"Talix_Varos"}, "dead0");
  std::string deadID;
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::istringstream log(mNet->ReadLog("dead0"));
        std::string word, type;
        while (log >> word)
          if (word == "exported") log >> type >> deadID;
        return !deadID.empty();
      },
      10000));
  ASSERT_TRUE(WaitUntil([&] { return count(byHost0) == 131; }, 10000));
  // The dead offer is not among what one query of its type answers.
  std::vector<tHeldOffer> answer;
  ASSERT_TRUE(Query(0, answer));
  std::size_t varos = 0;
  for (const tHeldOffer& o : answer) {
    if (o.type != "Talix_Varos") continue;
    ++varos;
    EXPECT_NE(o.offerID, deadID);
  }
  EXPECT_EQ(varos, 128u);

  mNet->Signal(app, SIGKILL);
  const auto death = Clock::now();
  // Only an answer counts: a query that failed says nothing about the offer.
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::vector<tHeldOffer> dead;
        return Query(0, dead, "Offer_ID == '" + deadID + "'") && dead.empty();
      },
      60000));
  std::cerr << "dead offer withdrawn "
            << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - death).count()
            << " s after the kill\n";
  EXPECT_EQ(count(byHost0), 130);
  EXPECT_EQ(count(byHost1), 130);
}

TEST_F(HostsNetworkTest, RebuildDatabaseRefillsEveryTable) {
  StartNetwork(2);
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(StartService(i));
  Export(0, {"Talix_Varos", "Talix_PX512_Surfaces"});
  Export(1, {"Talix_Workstations"});
  const std::vector<std::multiset<std::string>> expected{{"Talix_Varos", "Talix_PX512_Surfaces"},
                                                         {"Talix_Workstations"}};
  ASSERT_TRUE(WaitUntil([&] { return Converged(expected); }, kConvergeTimeoutMs));

  ASSERT_EQ(Output(0, {"control", "rebuild"}), "");
  // The copies are withdrawn at once and come back with each host's next ping.
  bool sawEmpty = false;
  EXPECT_TRUE(WaitUntil(
      [&] {
        if (TypesByHost(1).count(mNet->HostID(0)) == 0) sawEmpty = true;
        return sawEmpty && Converged(expected);
      },
      kConvergeTimeoutMs));
  EXPECT_TRUE(sawEmpty) << "host 1 never dropped host 0's copies";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(mNet->WaitExit(mServices[i], 0), -2);
}

TEST_F(HostsNetworkTest, LauncherStartsTheServiceAndWaitsForIt) {
  StartNetwork(1);
  std::string dir = TALIX_SERVICE_PATH;
  dir = dir.substr(0, dir.rfind('/'));
  EXPECT_NE(mNet->Run(0, {TALIX_HOSTS_APP, "ready", "0"}), 0) << "no service yet";
  EXPECT_EQ(mNet->Run(0, {TALIX_HOSTS_APP, "launch", dir}, nullptr, 40000), 0);
  EXPECT_EQ(Output(0, {"ior"}).rfind("IOR:", 0), 0u);
  std::vector<tHeldOffer> offers;
  EXPECT_TRUE(Query(0, offers));
  // The launched service runs on in the host; the network's teardown ends it.
}

TEST_F(HostsNetworkTest, EngineLoggingIsSwitchedThroughTheGroup) {
  StartNetwork(2);
  ASSERT_EQ(mNet->Run(0, {TALIX_HOSTS_APP, "pref", KoPrefKeys::kLoggingNetworkEnabled, "1"}), 0);
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(StartService(i));
  // Only host 0 sends log records; host 1 watches the logger group.
  mNet->Start(
      1, {TALIX_LOGVIEW, "--interface", mNet->Address(1), "--component", "Discovery", "--no-color"},
      "logview1");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(Output(1, {"control", "log-on"}), "");
  EXPECT_TRUE(WaitUntil(
      [&] {
        return mNet->ReadLog("logview1").find("Discovery logging ENABLED") != std::string::npos;
      },
      15000));
  // The engine's own records ("[16] ...") follow while the switch is on.
  Export(1, {"Talix_Workstations"});
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string log = mNet->ReadLog("logview1");
        const size_t on = log.find("Discovery logging ENABLED");
        return on != std::string::npos && log.find("[16] ", on + 1) != std::string::npos;
      },
      kConvergeTimeoutMs));
  ASSERT_EQ(Output(1, {"control", "log-off"}), "");
  EXPECT_TRUE(WaitUntil(
      [&] {
        return mNet->ReadLog("logview1").find("Discovery logging DISABLED") != std::string::npos;
      },
      15000));

  // After a restart of every ORB the log records flow again.
  const std::string ior = Output(0, {"ior"});
  ASSERT_EQ(Output(1, {"control", "shutdown"}), "");
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string now = Output(0, {"ior"});
        return now.rfind("IOR:", 0) == 0 && now != ior;
      },
      30000));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const size_t before = mNet->ReadLog("logview1").size();
  ASSERT_EQ(Output(1, {"control", "log-on"}), "");
  EXPECT_TRUE(WaitUntil(
      [&] {
        return mNet->ReadLog("logview1").find("Discovery logging ENABLED", before) !=
               std::string::npos;
      },
      15000));
}

TEST_F(HostsNetworkTest, FailedGenerationStillLowersTheBarrier) {
  StartNetwork(1);
  // A discovery group the ORB cannot resolve makes the first generation throw.
  ASSERT_EQ(
      mNet->Run(0, {TALIX_HOSTS_APP, "pref", KoPrefKeys::kMulticastDiscovery, "no.such.group"}), 0);
  EXPECT_TRUE(StartReadyService(0, &mServices[0])) << "waiting launchers must be released";
  // Nothing serves any more: the process ends with a failure, for its
  // service manager to start it again.
  EXPECT_EQ(mNet->WaitExit(mServices[0], 20000), 1);
  EXPECT_NE(mNet->ReadLog("service0").find("Discovery main sequence ended by"), std::string::npos);
  EXPECT_NE(mNet->ReadLog("service0").find("the discovery service ended; exiting"),
            std::string::npos);
}

}  // namespace
