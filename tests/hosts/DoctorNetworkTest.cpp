// talix-doctor on the network of test hosts: a healthy pair (and a pair
// joined through relays) gives exit 0; each fault made on a host with the
// real services is named by the doctor on that host.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TestNetwork.h"
#include "support/WaitUntil.h"

namespace {

const int kReadyTimeoutMs = 30000;
// Long enough for a fault to show in the doctor's sources: a host silent for
// 15 s, own pings missing for 16 s, the status rewritten every 2 s; and for a
// healthy network to settle (every host heard once).
const int kFindingTimeoutMs = 90000;
// One doctor run: its listening, a trader probe, and room.
const int kDoctorTimeoutMs = 40000;
const int kPollMs = 1000;

struct tReport {
  int status = -1;
  std::set<std::string> checks;
  std::string text;
};

class DoctorNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CTestNetwork::Available()) GTEST_SKIP() << "needs root and iproute2";
  }
  void TearDown() override {
    if (mNet && HasFailure())
      for (const char* log : {"service0", "service1", "service2", "relay0", "relay1"}) {
        const std::string text = mNet->ReadLog(log);
        if (!text.empty())
          std::cerr << "---- " << log << " ----\n"
                    << text.substr(text.size() > 3000 ? text.size() - 3000 : 0) << "\n";
      }
    mNet.reset();
  }

  pid_t StartService(int host, const std::vector<std::string>& prefix = {},
                     const std::string& log = "") {
    std::vector<std::string> argv = prefix;
    argv.push_back(TALIX_SERVICE_PATH);
    const pid_t pid = mNet->Start(host, argv, log.empty() ? "service" + std::to_string(host) : log);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(mNet->Run(host, {TALIX_HOSTS_APP, "ready", std::to_string(kReadyTimeoutMs)}, nullptr,
                        kReadyTimeoutMs + 5000),
              0)
        << "service of host " << host << " not ready";
    return pid;
  }

  pid_t StartRelay(int host, int peer) {
    return mNet->Start(
        host, {TALIX_RELAY, "--interface", mNet->Address(host), "--peer", mNet->Address(peer)},
        "relay" + std::to_string(host));
  }

  tReport Doctor(int host) {
    tReport report;
    std::string out;
    report.status = mNet->Run(host, {TALIX_DOCTOR, "--json"}, &out, kDoctorTimeoutMs);
    report.text = out;
    const auto json = nlohmann::json::parse(out, nullptr, false);
    if (json.is_object() && json.contains("findings"))
      for (const auto& f : json["findings"])
        if (f.is_object() && f.contains("check"))
          report.checks.insert(f["check"].get<std::string>());
    return report;
  }

  // Runs the doctor until it names check (or, with an empty check, until it
  // finds nothing); the last report.
  tReport DoctorUntil(int host, const std::string& check) {
    tReport last;
    TalixTest::WaitUntil(
        [&] {
          last = Doctor(host);
          return check.empty() ? last.status == 0 && last.checks.empty()
                               : last.status == 1 && last.checks.count(check) > 0;
        },
        std::chrono::milliseconds(kFindingTimeoutMs), std::chrono::milliseconds(kPollMs));
    return last;
  }

  std::unique_ptr<CTestNetwork> mNet;
};

struct tFault {
  const char* name;
  const char* check;  // the finding it must give on host 0
  std::function<void()> make;
  std::function<void()> undo;
};

TEST_F(DoctorNetworkTest, AHealthyPairPassesAndEachFaultIsNamed) {
  mNet = std::make_unique<CTestNetwork>(3);
  StartService(0);
  StartService(1);
  {
    SCOPED_TRACE("a healthy pair");
    const tReport healthy = DoctorUntil(0, "");
    EXPECT_EQ(healthy.status, 0) << healthy.text;
  }

  std::string mac0 = mNet->HostID(0);
  std::replace(mac0.begin(), mac0.end(), '-', ':');
  const std::string secondRuntime = mNet->WorkDir() + "/host0-second";
  ASSERT_EQ(mkdir(secondRuntime.c_str(), 0700), 0);
  pid_t extra = -1;
  const std::vector<tFault> faults{
      {"the link loses its carrier", "link-down", [&] { mNet->SetConnected(0, false); },
       [&] { mNet->SetConnected(0, true); }},
      {"a firewall drops the discovery group", "no-host-heard",
       [&] {
         for (const auto& rule : std::vector<std::vector<std::string>>{
                  {"nft", "add", "table", "inet", "tlxdoctor"},
                  {"nft", "add", "chain", "inet", "tlxdoctor", "input",
                   "{ type filter hook input priority 0 ; }"},
                  {"nft", "add", "rule", "inet", "tlxdoctor", "input", "ip", "daddr", "224.1.239.2",
                   "udp", "dport", "4242", "drop"}})
           ASSERT_EQ(mNet->Run(0, rule), 0) << rule[2] << " " << rule[3];
       },
       [&] {
         mNet->Run(0, {"nft", "delete", "table", "inet", "tlxdoctor"});
       }},
      {"another host cloned with this host's hardware address", "identifier-cloned",
       [&] {
         ASSERT_TRUE(mNet->HostIp(2, {"link", "set", "eth0", "address", mac0}));
         extra = StartService(2);
       },
       [&] { mNet->Signal(extra, SIGKILL); }},
      {"a second service of the same user (another runtime folder)", "service-twice",
       [&] {
         extra = mNet->Start(0, {"env", "XDG_RUNTIME_DIR=" + secondRuntime, TALIX_SERVICE_PATH},
                             "service0b");
       },
       [&] { mNet->Signal(extra, SIGKILL); }},
  };
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    fault.make();
    const tReport report = DoctorUntil(0, fault.check);
    EXPECT_EQ(report.status, 1) << report.text;
    EXPECT_EQ(report.checks.count(fault.check), 1u) << report.text;
    std::cout << fault.name << ": " << report.text;
    fault.undo();
  }
}

TEST_F(DoctorNetworkTest, ARelayWhosePeerStopsIsNamed) {
  // Subnet 0: host 0 with a service and a relay; subnet 1: host 1's relay
  // and host 2's service. The router between carries unicast only.
  mNet = std::make_unique<CTestNetwork>(std::vector<int>{1, 2});
  StartService(0);
  StartService(2);
  StartRelay(0, 1);
  const pid_t peer = StartRelay(1, 0);
  {
    SCOPED_TRACE("hosts of two subnets through relays");
    const tReport healthy = DoctorUntil(0, "");
    EXPECT_EQ(healthy.status, 0) << healthy.text;
  }
  mNet->Signal(peer, SIGTERM);
  const tReport report = DoctorUntil(0, "relay-peer-silent");
  EXPECT_EQ(report.status, 1);
  EXPECT_EQ(report.checks.count("relay-peer-silent"), 1u) << report.text;
}

}  // namespace
