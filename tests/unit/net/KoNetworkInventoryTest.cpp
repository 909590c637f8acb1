// The interface inventory, the choice of the multicast interface and the
// per-interface readers, against the real preferences store and (as root) a
// scratch network namespace with links of known kinds.
#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ace/INET_Addr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "NetTestSupport.h"
#include "net/CNetworkChangeWatcher.h"
#include "net/KoNetworkInventory.h"
#include "platform/CKoRegistry.h"
#include "platform/KoPrefKeys.h"
#include "support/CChildProcess.h"
#include "support/CForkedChild.h"
#include "support/PrivateConfig.h"

using KoPorting::tInterfaceInfo;

namespace {

std::string stored(const char* key) {
  return CKoRegistry().FindStringEntry(key);
}

tInterfaceInfo iface(const std::string& mac, const std::string& ip) {
  tInterfaceInfo info;
  info.mMACAddress = mac;
  info.mDisplayName = "if-" + mac;
  info.mIPAddress = ip;
  info.mSubnetMask = ip.empty() ? "" : "255.255.255.0";
  return info;
}

class MulticastChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TalixTest::UsePrivateConfig();
    CKoRegistry registry;
    registry.AddStringEntry(KoPrefKeys::kDiscoveryMulticastInterface, "");
    registry.AddStringEntry(KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet, "");
  }
};

struct tChoiceCase {
  const char* what;
  std::vector<tInterfaceInfo> list;
  std::string storedBefore;  // "" = nothing stored
  std::string chosenMac;     // "" = nothing stored afterwards
  std::string chosenIp;
};

TEST_F(MulticastChoiceTest, RestoreFollowsTheChoiceRules) {
  const std::vector<tChoiceCase> cases = {
      {"office subnet passed over",
       {iface("00-00-00-00-00-01", "192.168.0.10"), iface("00-00-00-00-00-02", "169.254.3.4")},
       "",
       "00-00-00-00-00-02",
       "169.254.3.4"},
      {"only an office address: chosen anyway",
       {iface("00-00-00-00-00-01", "192.168.0.7")},
       "",
       "00-00-00-00-00-01",
       "192.168.0.7"},
      {"no address qualifies before a later good one",
       {iface("00-00-00-00-00-01", ""), iface("00-00-00-00-00-02", "10.1.2.3")},
       "",
       "00-00-00-00-00-01",
       ""},
      {"short address accepted without the prefix test",
       {iface("00-00-00-00-00-01", "192.168.0.1"), iface("00-00-00-00-00-02", "10.0.0.1")},
       "",
       "00-00-00-00-00-02",
       "10.0.0.1"},
      {"stored interface stays even if the first would win",
       {iface("00-00-00-00-00-01", "10.0.0.9"), iface("00-00-00-00-00-02", "192.168.0.44")},
       "00-00-00-00-00-02",
       "00-00-00-00-00-02",
       "192.168.0.44"},
      {"stored interface gone: new choice",
       {iface("00-00-00-00-00-01", "192.168.0.3"), iface("00-00-00-00-00-02", "10.7.7.7")},
       "00-00-00-00-00-99",
       "00-00-00-00-00-02",
       "10.7.7.7"},
      {"all office addresses: the first",
       {iface("00-00-00-00-00-01", "192.168.0.31"), iface("00-00-00-00-00-02", "192.168.0.32")},
       "",
       "00-00-00-00-00-01",
       "192.168.0.31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    if (!c.storedBefore.empty())
      CKoRegistry().AddStringEntry(KoPrefKeys::kDiscoveryMulticastInterface, c.storedBefore);
    KoPorting::RestoreMulticastInterface(c.list);
    EXPECT_EQ(stored(KoPrefKeys::kDiscoveryMulticastInterface), c.chosenMac);
    EXPECT_EQ(KoPorting::GetCurrentMulticastInterface(), c.chosenMac);
    EXPECT_EQ(stored(KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet), c.chosenIp);
  }
}

TEST_F(MulticastChoiceTest, EmptyListChangesNothing) {
  KoPorting::SetCurrentMulticastInterface(iface("00-00-00-00-00-05", "10.5.5.5"));
  KoPorting::RestoreMulticastInterface({});
  EXPECT_EQ(stored(KoPrefKeys::kDiscoveryMulticastInterface), "00-00-00-00-00-05");
  EXPECT_EQ(stored(KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet), "10.5.5.5");
}

TEST_F(MulticastChoiceTest, StoredInterfaceGetsItsAddressRefreshed) {
  KoPorting::SetCurrentMulticastInterface(iface("00-00-00-00-00-02", "10.0.0.1"));
  KoPorting::RestoreMulticastInterface(
      {iface("00-00-00-00-00-01", "10.0.0.7"), iface("00-00-00-00-00-02", "10.0.0.2")});
  EXPECT_EQ(stored(KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet), "10.0.0.2");
}

TEST_F(MulticastChoiceTest, SetReturnsTheSecondWriteAndRoutesDoNothing) {
  EXPECT_EQ(KoPorting::SetCurrentMulticastInterface(iface("00-00-00-00-00-03", "10.3.3.3")), 0);
  EXPECT_EQ(KoPorting::AddMulticastRoute(iface("x", "y"), "224.0.0.0", "240.0.0.0"), -1);
  EXPECT_EQ(KoPorting::DeleteMulticastRoute("224.0.0.0", "240.0.0.0"), -1);
}

TEST_F(MulticastChoiceTest, NothingStoredResolvesTheHostName) {
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  ACE_INET_Addr expected(1234, host, AF_INET);
  char text[64] = {};
  expected.get_host_addr(text, sizeof text);
  EXPECT_EQ(KoPorting::GetIPAddressOnTalixNetwork(), text);
}

TEST(DestinationTypes, WordsOfTheRoutingUtility) {
  EXPECT_EQ(MacUtils::DestinationTypeString(MacUtils::kDT_Host), "host");
  EXPECT_EQ(MacUtils::DestinationTypeString(MacUtils::kDT_Net), "net");
  EXPECT_EQ(MacUtils::DestinationTypeString(2), "");
  EXPECT_FALSE(MacUtils::AddRoutingTableEntry(2, "10.0.0.1", "10.0.0.2", nullptr));
  EXPECT_FALSE(MacUtils::AddRoutingTableEntry(MacUtils::kDT_Host, nullptr, "10.0.0.2", nullptr));
  EXPECT_FALSE(MacUtils::DeleteRoutingTableEntry(nullptr));
  EXPECT_FALSE(MacUtils::AddRoutingTableEntry(MacUtils::kDT_Net, std::string(300, '1').c_str(),
                                              "10.0.0.2", nullptr));
  EXPECT_FALSE(MacUtils::CreateIPAddressFromNetworkInterfaceBSDName("lo", 4).has_value());
  EXPECT_FALSE(MacUtils::CreateIPAddressFromNetworkInterfaceBSDName("lo", -1).has_value());
  EXPECT_FALSE(MacUtils::CreateIPv4GatewayAddressFromNetworkInterfaceBSDName(nullptr));
  EXPECT_FALSE(MacUtils::CreateNetworkInterfaceBSDNameFromMacAddress(nullptr));
}

// A scratch namespace with: lo, two veth pairs (tva, tvb with addresses, tvc
// without any) and tvd with ARP switched off (as ifb and dummy links are).
class InventoryNetnsTest : public MulticastChoiceTest {
 protected:
  void SetUp() override {
    MulticastChoiceTest::SetUp();
    if (!NetTest::CanManageNetwork()) GTEST_SKIP() << "needs root and iproute2";
    mNetns = std::make_unique<NetTest::CScratchNetns>();
    if (!mNetns->ok()) GTEST_SKIP() << "cannot create a network namespace";
    using NetTest::Run;
    ASSERT_EQ(Run({"ip", "link", "set", "lo", "up"}), 0);
    ASSERT_EQ(Run({"ip", "link", "add", "tva", "address", "02:00:00:00:0a:01", "type", "veth",
                   "peer", "name", "tvb", "address", "02:00:00:00:0b:01"}),
              0);
    ASSERT_EQ(Run({"ip", "link", "add", "tvc", "address", "02:00:00:00:0c:01", "type", "veth",
                   "peer", "name", "tvd", "address", "02:00:00:00:0d:01"}),
              0);
    for (const char* l : {"tva", "tvb", "tvc", "tvd"})
      ASSERT_EQ(Run({"ip", "link", "set", l, "up"}), 0);
    ASSERT_EQ(Run({"ip", "link", "set", "tvd", "arp", "off"}), 0);  // like ifb and dummy
    ASSERT_EQ(Run({"ip", "addr", "add", "10.9.0.2/24", "broadcast", "10.9.0.255", "dev", "tva"}),
              0);
    ASSERT_EQ(Run({"ip", "addr", "add", "10.9.0.3/16", "dev", "tva"}), 0);  // second address
    ASSERT_EQ(Run({"ip", "addr", "add", "192.168.0.20/24", "dev", "tvb"}), 0);
    ASSERT_EQ(Run({"ip", "addr", "add", "10.10.0.5/24", "dev", "tvd"}), 0);
    ASSERT_EQ(Run({"ip", "-6", "addr", "add", "fd00:77::2/64", "dev", "tva", "nodad"}), 0);
    ASSERT_EQ(Run({"ip", "route", "add", "default", "via", "10.9.0.1", "dev", "tva"}), 0);
  }
  void TearDown() override { mNetns.reset(); }

  std::unique_ptr<NetTest::CScratchNetns> mNetns;
};

TEST_F(InventoryNetnsTest, ListsEthernetLinksInIndexOrderWithTheirFirstAddress) {
  std::vector<tInterfaceInfo> list;
  ASSERT_EQ(KoPorting::GetNetworkInformation(list, false), 0);

  std::vector<std::string> names;
  for (const auto& i : list) names.push_back(i.mDisplayName);
  std::vector<std::string> expected{"tva", "tvb", "tvc"};
  std::sort(expected.begin(), expected.end(), [](const std::string& a, const std::string& b) {
    return if_nametoindex(a.c_str()) < if_nametoindex(b.c_str());
  });
  EXPECT_EQ(names, expected);  // no lo, no link without ARP

  for (const auto& i : list) {
    if (i.mDisplayName == "tva") {
      EXPECT_EQ(i.mMACAddress, "02-00-00-00-0a-01");
      EXPECT_EQ(i.mIPAddress, "10.9.0.2");
      EXPECT_EQ(i.mSubnetMask, "255.255.255.0");
    } else if (i.mDisplayName == "tvb") {
      EXPECT_EQ(i.mIPAddress, "192.168.0.20");
    } else {
      EXPECT_EQ(i.mIPAddress, "");
      EXPECT_EQ(i.mSubnetMask, "");
    }
  }

  // The vector is appended to, not cleared.
  ASSERT_EQ(KoPorting::GetNetworkInformation(list, true), 0);
  EXPECT_EQ(list.size(), 2 * expected.size());
  EXPECT_TRUE(KoPorting::DoesEnabledNetworkInterfaceExist());
}

TEST_F(InventoryNetnsTest, TalixAddressFollowsTheStoredInterface) {
  std::vector<tInterfaceInfo> list;
  ASSERT_EQ(KoPorting::GetNetworkInformation(list, false), 0);
  KoPorting::RestoreMulticastInterface(list);
  const std::string chosen = KoPorting::GetCurrentMulticastInterface();
  ASSERT_FALSE(chosen.empty());
  // The address stored with the choice is the one answered now.
  EXPECT_EQ(KoPorting::GetIPAddressOnTalixNetwork(),
            stored(KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet));

  // A stored interface without an IPv4 address answers the empty text.
  CKoRegistry().AddStringEntry(KoPrefKeys::kDiscoveryMulticastInterface, "02-00-00-00-0c-01");
  EXPECT_EQ(KoPorting::GetIPAddressOnTalixNetwork(), "");
  // One that is gone, too.
  CKoRegistry().AddStringEntry(KoPrefKeys::kDiscoveryMulticastInterface, "02-00-00-00-ee-ee");
  EXPECT_EQ(KoPorting::GetIPAddressOnTalixNetwork(), "");

  // Address changes show up in a fresh inventory.
  CKoRegistry().AddStringEntry(KoPrefKeys::kDiscoveryMulticastInterface, "02-00-00-00-0c-01");
  ASSERT_EQ(NetTest::Run({"ip", "addr", "add", "10.12.0.9/24", "dev", "tvc"}), 0);
  EXPECT_EQ(KoPorting::GetIPAddressOnTalixNetwork(), "10.12.0.9");
}

TEST_F(InventoryNetnsTest, PerInterfaceReaders) {
  EXPECT_EQ(MacUtils::CreateIPv4AddressFromNetworkInterfaceBSDName("tva").value_or("-"),
            "10.9.0.2");
  EXPECT_EQ(MacUtils::CreateIPv4SubnetMaskFromNetworkInterfaceBSDName("tva").value_or("-"),
            "255.255.255.0");
  EXPECT_EQ(MacUtils::CreateIPv4BroadcastAddressFromNetworkInterfaceBSDName("tva").value_or("-"),
            "10.9.0.255");
  const auto v6 = MacUtils::CreateIPv6AddressFromNetworkInterfaceBSDName("tva");
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(*v6 == "fd00:77::2" || v6->rfind("fe80:", 0) == 0) << *v6;
  EXPECT_EQ(MacUtils::CreateIPv4GatewayAddressFromNetworkInterfaceBSDName("tva").value_or("-"),
            "10.9.0.1");

  // Missing pieces give nothing.
  EXPECT_FALSE(MacUtils::CreateIPv4AddressFromNetworkInterfaceBSDName("tvc").has_value());
  EXPECT_FALSE(MacUtils::CreateIPv4GatewayAddressFromNetworkInterfaceBSDName("tvb").has_value());
  EXPECT_FALSE(MacUtils::CreateIPv4AddressFromNetworkInterfaceBSDName("nosuch0").has_value());

  EXPECT_EQ(
      MacUtils::CreateNetworkInterfaceBSDNameFromMacAddress("02:00:00:00:0B:01").value_or("-"),
      "tvb");
  EXPECT_FALSE(MacUtils::CreateNetworkInterfaceBSDNameFromMacAddress("02:00:00:00:ff:01"));
  const auto first = MacUtils::CreateFirstWiredEthernetMacAddress();
  ASSERT_TRUE(first.has_value());
  const std::string firstName =
      MacUtils::CreateNetworkInterfaceBSDNameFromMacAddress(first->c_str()).value_or("-");
  std::vector<tInterfaceInfo> list;
  KoPorting::GetNetworkInformation(list, false);
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(firstName, list.front().mDisplayName);
}

TEST_F(InventoryNetnsTest, RoutesAreAddedAndDeleted) {
  std::string routes;
  ASSERT_TRUE(MacUtils::AddRoutingTableEntry(MacUtils::kDT_Host, "10.20.0.7", "10.9.0.1", "tva"));
  ASSERT_TRUE(MacUtils::AddRoutingTableEntry(MacUtils::kDT_Net, "10.30.0.0/16", nullptr, "tvb"));
  NetTest::Run({"ip", "route", "show"}, &routes);
  EXPECT_NE(routes.find("10.20.0.7 via 10.9.0.1 dev tva"), std::string::npos) << routes;
  EXPECT_NE(routes.find("10.30.0.0/16 dev tvb"), std::string::npos) << routes;

  ASSERT_TRUE(MacUtils::DeleteRoutingTableEntry("10.20.0.7"));
  routes.clear();
  NetTest::Run({"ip", "route", "show"}, &routes);
  EXPECT_EQ(routes.find("10.20.0.7"), std::string::npos) << routes;
}

// Ranking on a studio computer that also runs containers or virtual
// machines: a bridge (docker0, virbr0), a veth and a tap exist beside the NIC,
// the bridge created first, and the NIC on the office subnet 192.168.0.x.
//
// A scratch namespace cannot hold a real NIC, so the test gives one end of a
// veth pair what the inventory takes as the sign of hardware: a device of its
// own in sysfs. It runs in a child with its own network and mount
// namespaces, mounts that namespace's sysfs and binds a small folder (the
// link's index and a "device" entry) over the link's sysfs folder.
class InventoryRankingTest : public MulticastChoiceTest {
 protected:
  void SetUp() override {
    MulticastChoiceTest::SetUp();
    if (!NetTest::CanManageNetwork()) GTEST_SKIP() << "needs root and iproute2";
  }

  // Runs body in a forked child, which builds its scratch namespace and
  // writes one line per finding to report; text: what it wrote. Fails unless
  // body returned 0 (else the step that failed).
  static ::testing::AssertionResult RunInChild(int (*body)(FILE* report), std::string& text) {
    TalixTest::CForkedChild child([body](int reportFd) {
      FILE* report = ::fdopen(reportFd, "w");
      return report ? body(report) : 1;
    });
    text = child.ReadReport();
    const int status = child.Wait();
    if (status == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "the scratch namespace could not be built (step " << status << ")\n"
           << text;
  }
};

// Moves the (child) process into network and mount namespaces of its own,
// with that network namespace's sysfs: 0, or the step that failed (2 to 4).
int enterScratchNamespaceWithSysfs() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return 2;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 3;
  if (::mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return 4;
  return 0;
}

// The names the inventory lists, in its order, separated by blanks.
std::string listedNames() {
  std::vector<tInterfaceInfo> list;
  if (KoPorting::GetNetworkInformation(list, false) != 0) return "<no netlink>";
  std::string names;
  for (const auto& i : list) names += (names.empty() ? "" : " ") + i.mDisplayName;
  return names;
}

std::string sortedWords(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  std::sort(words.begin(), words.end());
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Gives link a sysfs folder with its index and a device entry, as a NIC has.
bool lookPhysical(const std::string& link, const std::string& folder) {
  std::ofstream(folder + "/ifindex") << if_nametoindex(link.c_str()) << "\n";
  if (::mkdir((folder + "/device").c_str(), 0755) != 0) return false;
  return ::mount(folder.c_str(), ("/sys/class/net/" + link).c_str(), nullptr, MS_BIND, nullptr) ==
         0;
}

// The child's part: builds the links and writes one line per finding.
int rankInScratchNamespace(FILE* report) {
  using NetTest::Run;
  if (const int step = enterScratchNamespaceWithSysfs()) return step;
  const std::vector<std::vector<std::string>> build = {
      {"ip", "link", "add", "tbr0", "address", "02:00:00:00:b0:01", "type", "bridge"},
      {"ip", "addr", "add", "172.17.0.1/16", "dev", "tbr0"},
      {"ip", "link", "add", "tnic0", "address", "02:00:00:00:a0:01", "type", "veth", "peer", "name",
       "tpeer0", "address", "02:00:00:00:c0:01"},
      {"ip", "addr", "add", "192.168.0.10/24", "dev", "tnic0"},
      {"ip", "tuntap", "add", "dev", "ttap0", "mode", "tap"},
  };
  for (const auto& words : build)
    if (Run(words) != 0) return 5;
  for (const char* link : {"tbr0", "tnic0", "tpeer0", "ttap0"})
    if (Run({"ip", "link", "set", link, "up"}) != 0) return 6;
  char pattern[] = "/tmp/talix-fake-nic-XXXXXX";
  const char* folder = ::mkdtemp(pattern);
  if (!folder || !lookPhysical("tnic0", folder)) return 7;

  std::fprintf(report, "physical: %s\n", listedNames().c_str());
  std::vector<tInterfaceInfo> list;
  KoPorting::GetNetworkInformation(list, false);
  KoPorting::RestoreMulticastInterface(list);
  std::fprintf(report, "chosen: %s %s\n", KoPorting::GetCurrentMulticastInterface().c_str(),
               stored(KoPrefKeys::kDiscoveryIPAddressOnTalixSubNet).c_str());

  // A NIC that is a port of a bridge (bridged virtual machines): the bridge
  // carries its traffic and address, and counts as physical.
  if (Run({"ip", "link", "add", "tbr1", "type", "bridge"}) != 0) return 8;
  if (Run({"ip", "link", "set", "tnic0", "master", "tbr1"}) != 0) return 9;
  std::fprintf(report, "bridged: %s\n", listedNames().c_str());
  if (Run({"ip", "link", "set", "tnic0", "nomaster"}) != 0) return 10;
  if (Run({"ip", "link", "del", "tbr1"}) != 0) return 11;

  // Without anything physical (the test hosts), the virtual links are listed.
  if (::umount2(("/sys/class/net/tnic0"), MNT_DETACH) != 0) return 12;
  std::fprintf(report, "virtual: %s\n", listedNames().c_str());
  std::fflush(report);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}

TEST_F(InventoryRankingTest, PhysicalLinksComeBeforeBridgesVethsAndTaps) {
  std::string text;
  ASSERT_TRUE(RunInChild(rankInScratchNamespace, text));

  std::map<std::string, std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(": ");
    if (colon != std::string::npos) found[line.substr(0, colon)] = line.substr(colon + 2);
  }
  EXPECT_EQ(found["physical"], "tnic0") << text;
  // Chosen although it is on 192.168.0.x: it is the only physical link.
  EXPECT_EQ(found["chosen"], "02-00-00-00-a0-01 192.168.0.10") << text;
  EXPECT_EQ(found["bridged"], "tbr1") << text;
  EXPECT_EQ(sortedWords(found["virtual"]), "tbr0 tnic0 tpeer0 ttap0") << text;
}

// The child's part of the next test: a host whose chosen link is a veth (no
// physical link), then a NIC and a bridge with a NIC appear beside it.
int followInScratchNamespace(FILE* report) {
  using NetTest::Run;
  if (const int step = enterScratchNamespaceWithSysfs()) return step;
  const std::vector<std::vector<std::string>> build = {
      {"ip", "link", "add", "tv0", "address", "02:00:00:00:d0:01", "type", "veth", "peer", "name",
       "tv1", "address", "02:00:00:00:d1:01"},
      {"ip", "addr", "add", "10.9.0.2/24", "dev", "tv0"},
      {"ip", "link", "set", "tv0", "up"},
      {"ip", "link", "set", "tv1", "up"},
  };
  for (const auto& words : build)
    if (Run(words) != 0) return 5;
  const auto chosen = [&](const char* step) {
    KoPorting::tLinkAddresses link;
    std::string found = "gone";
    if (KoPorting::GetLinkAddresses("02-00-00-00-d0-01", link))
      found = link.mName + (link.mIPv4Addresses.empty() ? "" : " " + link.mIPv4Addresses[0]);
    std::fprintf(report, "%s: %s\n", step, found.c_str());
  };
  chosen("alone");

  if (Run({"ip", "link", "add", "tnic0", "type", "veth", "peer", "name", "tpeer0"}) != 0) return 6;
  char pattern[] = "/tmp/talix-fake-nic-XXXXXX";
  const char* folder = ::mkdtemp(pattern);
  if (!folder || !lookPhysical("tnic0", folder)) return 7;
  chosen("a NIC appeared");
  if (Run({"ip", "link", "add", "tbr1", "type", "bridge"}) != 0) return 8;
  if (Run({"ip", "link", "set", "tnic0", "master", "tbr1"}) != 0) return 9;
  chosen("a bridge with the NIC appeared");
  std::fflush(report);
  ::umount2("/sys/class/net/tnic0", MNT_DETACH);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return 0;
}

// The chosen link is kept for the life of the process: a physical link that
// appears beside a chosen virtual one must not make the choice look gone.
TEST_F(InventoryRankingTest, AChosenVirtualLinkIsFoundWhenAPhysicalOneAppears) {
  std::string text;
  ASSERT_TRUE(RunInChild(followInScratchNamespace, text));
  EXPECT_EQ(text,
            "alone: tv0 10.9.0.2\n"
            "a NIC appeared: tv0 10.9.0.2\n"
            "a bridge with the NIC appeared: tv0 10.9.0.2\n");
}

}  // namespace

// A stream of link events that never goes quiet (containers starting one
// after another, a flapping VPN) still lets a change through within the
// watcher's cap: here loopback flaps every 100 ms for longer than the cap, in
// a network namespace of the test's own thread.
TEST(NetworkChangeWatcher, AStreamThatNeverSettlesStillReportsAChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::atomic<int> changes{0};
  std::atomic<int> changesDuringTheStream{-1};
  std::string failure;
  std::thread flapper([&] {
    // A network namespace is a property of the thread: the watcher's socket
    // and the ip commands forked from here live in it.
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare failed";
      return;
    }
    KoNetUtils::CNetworkChangeWatcher watcher([&] { ++changes; });
    const auto end =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(KoNetUtils::CNetworkChangeWatcher::kSettleCapMs + 1500);
    bool up = false;
    while (std::chrono::steady_clock::now() < end) {
      TalixTest::RunCommand({"ip", "link", "set", "lo", up ? "down" : "up"}, nullptr,
                            std::chrono::seconds(10));
      up = !up;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    changesDuringTheStream = changes.load();
    watcher.Stop();
  });
  flapper.join();
  ASSERT_TRUE(failure.empty()) << failure;
  EXPECT_GE(changesDuringTheStream.load(), 1);
}

namespace {
// A poll(2) whose first calls fail as under memory pressure.
std::atomic<int> sPollFailuresLeft{0};
int failingPoll(pollfd* fds, nfds_t count, int timeoutMs) {
  if (sPollFailuresLeft.fetch_sub(1) > 0) {
    errno = ENOMEM;
    return -1;
  }
  return ::poll(fds, count, timeoutMs);
}
}  // namespace

// A failed wait does not end the watching: the watcher listens again, reports
// a change (events may have been lost meanwhile), and later events still come.
TEST(NetworkChangeWatcher, ListensAgainAfterAFailedWait) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  std::atomic<int> changes{0};
  int afterRecovery = -1;
  bool laterEventSeen = false;
  std::string failure;
  auto waitFor = [&](int atLeast) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (changes < atLeast && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return changes >= atLeast;
  };
  std::thread inNamespace([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = "unshare failed";
      return;
    }
    sPollFailuresLeft = 2;
    KoNetUtils::CNetworkChangeWatcher watcher([&] { ++changes; }, failingPoll);
    if (!waitFor(1)) {
      failure = "no change reported after the failed waits";
      return;
    }
    // Past the settling of the reported change, an event of its own.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(KoNetUtils::CNetworkChangeWatcher::kSettleMs * 2));
    afterRecovery = changes.load();
    TalixTest::RunCommand({"ip", "link", "set", "lo", "up"}, nullptr, std::chrono::seconds(10));
    laterEventSeen = waitFor(afterRecovery + 1);
    watcher.Stop();
  });
  inNamespace.join();
  ASSERT_TRUE(failure.empty()) << failure;
  EXPECT_TRUE(laterEventSeen) << "the watcher stopped listening";
}
