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

#include "HostsTest.h"

namespace {

// Long enough for a fault to show in the doctor's sources: a host silent for
// 15 s, own pings missing for 16 s, the status rewritten every 2 s; and for a
// healthy network to settle (every host heard once).
const int kFindingTimeoutMs = 90000;
// One doctor run: its listening, a trader probe, and room.
const int kDoctorTimeoutMs = 40000;

struct tReport {
  int status = -1;
  std::set<std::string> checks;
  std::string text;
};

class DoctorNetworkTest : public CHostsTest {
 protected:
  std::vector<std::string> FailureLogs() const override {
    return {"service0", "service1", "service2", "service0b", "relay0", "relay1"};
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
    WaitUntil(
        [&] {
          last = Doctor(host);
          return check.empty() ? last.status == 0 && last.checks.empty()
                               : last.status == 1 && last.checks.count(check) > 0;
        },
        kFindingTimeoutMs);
    return last;
  }
};

struct tFault {
  const char* name;
  const char* check;  // the finding it must give on host 0
  std::function<void()> make;
  std::function<void()> undo;
};

TEST_F(DoctorNetworkTest, AHealthyPairPassesAndEachFaultIsNamed) {
  mNet = std::make_unique<CTestNetwork>(3);
  EXPECT_TRUE(StartReadyService(0));
  EXPECT_TRUE(StartReadyService(1));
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
         EXPECT_TRUE(StartReadyService(2, &extra));
       },
       [&] { mNet->Signal(extra, SIGKILL); }},
      {"a second service of the same user (another runtime folder)", "service-twice",
       [&] {
         extra = TalixTest::StartService(*mNet, 0, "service0b",
                                         {"env", "XDG_RUNTIME_DIR=" + secondRuntime});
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
  EXPECT_TRUE(StartReadyService(0));
  EXPECT_TRUE(StartReadyService(2));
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
