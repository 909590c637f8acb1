// talix-doctor's judgement on made-up facts: a healthy host gives no finding,
// and each fault, made alone on that host, gives its own finding and no
// other. Also the readers of the files the service and the relay publish
// (the relay's own writer read back), /proc/net/igmp and the command line.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "CRelayStatusFile.h"
#include "DoctorChecks.h"
#include "DoctorOptions.h"
#include "DoctorReport.h"
#include "StatusFiles.h"

namespace {

using namespace TalixDoctor;

// A fixed clock: the facts carry their own time, so ages such as kNow - 30 are exact whenever the
// test runs.
const double kNow = 1766022000;
const long kUid = 1000;
const char* const kSelf = "00-1b-63-aa-bb-cc";
const char* const kPeerHost = "00-1b-63-11-22-33";
// In bytes this is E0 01 EF 02; read as a little-endian number it becomes 02EF01E0, the form the
// two tables below hold. Change the address and the tables together.
const char* const kGroup = "224.1.239.2";

// /proc/net/igmp with the group joined on eth0 (the kernel's layout: the
// group's octets as one number in host order, here little-endian).
const char* const kIgmpJoined =
    "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"
    "1\tlo        :     1      V3\n"
    "\t\t\t\t010000E0     1 0:00000000\t\t0\n"
    "2\teth0      :     2      V3\n"
    "\t\t\t\t02EF01E0     1 0:00000000\t\t0\n"
    "\t\t\t\t010000E0     1 0:00000000\t\t0\n";
// The group is still in the table, but under lo, so a search that ignores the device heading would
// wrongly find it for eth0.
const char* const kIgmpNotJoined =
    "Idx\tDevice    : Count Querier\tGroup    Users Timer\tReporter\n"
    "1\tlo        :     1      V3\n"
    "\t\t\t\t02EF01E0     1 0:00000000\t\t0\n"
    "2\teth0      :     1      V3\n"
    "\t\t\t\t010000E0     1 0:00000000\t\t0\n";

// Builds a link that is up and has carrier. The default-route flag is left alone, so callers that
// need it set it afterwards.
KoPorting::tLinkSurvey link(const std::string& name, const std::string& mac, bool physical,
                            std::vector<std::string> addresses) {
  KoPorting::tLinkSurvey l;
  l.mName = name;
  l.mMACAddress = mac;
  l.mPhysical = physical;
  l.mUp = l.mCarrier = true;
  l.mIPv4Addresses = std::move(addresses);
  return l;
}

// One host on a studio network with one other host, everything in order.
tDoctorFacts healthy() {
  // The base for the fault tables: each case edits a fresh copy. The facts must agree with one
  // another, or a case would bring findings besides its own. Fields left at their defaults, such
  // as store.readable and relayProcessAlive, count as part of the healthy state.
  tDoctorFacts f;
  f.uid = kUid;
  f.nowUnix = kNow;
  f.localHostId = kSelf;
  f.processes.known = true;
  f.processes.servicePids = {4242};
  f.processes.nameRegistered = true;

  tServiceStatus s;
  s.writtenUnix = kNow - 1;
  // The same pid as in processes.servicePids, so the status file belongs to the service that runs.
  s.pid = 4242;
  s.hostId = kSelf;
  s.state = "serving";
  s.lastOwnPingAgeS = 1.5;
  s.ownPingHeardAgeS = 1.5;
  tHostStatus other;
  other.hostId = kPeerHost;
  other.lastHeardAgeS = 3;
  other.source = "10.0.0.2";
  other.trader = "10.0.0.2:2809";
  s.hosts.push_back(other);
  f.status.present = true;
  f.status.record = s;

  f.store.path = "/home/u/.config/com.ostrel.talix/preferences.sqlite";
  f.store.exists = true;
  f.store.mode = 0600;
  f.store.ownerUid = kUid;
  f.localTrader.probed = f.localTrader.referenceSet = f.localTrader.answered = true;

  // The link is chosen by hardware address, not by name: this must equal the MAC given to eth0
  // below. In these facts the host identifier is the same string.
  f.chosenLinkHw = kSelf;
  f.linksKnown = true;
  f.links.push_back(link("eth0", kSelf, true, {"10.0.0.1"}));
  f.links.back().mDefaultRoute = true;
  f.igmp = kIgmpJoined;
  f.groupAddress = kGroup;

  f.heard.seconds = 8;
  // Each ping holds the identifier, the sending address, the relay (empty when heard directly) and
  // the trader. Own ping first and the other host's last: the cases below remove them with
  // erase(begin()) and pop_back().
  f.heard.pings = {{kSelf, "10.0.0.1", "", "10.0.0.1:2809"},
                   {kPeerHost, "10.0.0.2", "", "10.0.0.2:2809"}};
  f.traderAnswers = {{"10.0.0.2:2809", true}};
  return f;
}

// An empty lastHeard means the peer has never been heard. The running time then decides: 60 s
// without a word is a fault, 5 s is not.
tRelayStatus relayWithPeer(std::optional<double> lastHeard, double running) {
  tRelayStatus r;
  r.writtenUnix = kNow - 1;
  r.pid = 77;
  r.runningS = running;
  tPeerStatus peer;
  peer.peer = "10.1.0.10:4244";
  peer.lastHeardAgeS = lastHeard;
  r.peers.push_back(peer);
  return r;
}

// A multiset rather than a set, so that a check reporting the same fault twice fails the
// comparison. The order of the findings does not matter.
std::multiset<std::string> checksOf(const std::vector<tFinding>& findings) {
  std::multiset<std::string> out;
  for (const auto& f : findings) out.insert(f.check);
  return out;
}

TEST(DoctorChecksTest, AHealthyHostHasNoFinding) {
  EXPECT_EQ(checksOf(RunChecks(healthy())), std::multiset<std::string>{});
  EXPECT_EQ(FindingsText({}), "healthy: no fault found\n");
}

// One row of a table: make turns healthy facts into the case. The empty default for expected lets
// the table of sound setups leave it out.
struct tFaultCase {
  const char* fault;
  std::function<void(tDoctorFacts&)> make;
  std::multiset<std::string> expected = {};
};

// Expected names are compared as a whole, so a case fails on an extra finding as well as on a
// missing one. Where one cause shows in several facts, the case must change all of them.
TEST(DoctorChecksTest, EachFaultIsNamedAlone) {
  const std::vector<tFaultCase> cases{
      // The service.
      {"no service, no name, no file",
       [](tDoctorFacts& f) {
         // A service that is down also leaves no name, no status and no ping of its own. These
         // consequences must not be reported beside the cause: no status-missing and no
         // own-pings-lost here, although the same gaps count as faults while the service runs.
         f.processes.servicePids.clear();
         f.processes.nameRegistered = false;
         f.status = {};
         f.heard.pings.erase(f.heard.pings.begin());
       },
       {"service-not-running"}},
      {"a second service of this user",
       [](tDoctorFacts& f) { f.processes.servicePids.push_back(4300); },
       {"service-twice"}},
      {"no status file", [](tDoctorFacts& f) { f.status = {}; }, {"status-missing"}},
      {"status file of another schema",
       [](tDoctorFacts& f) {
         // present stays true from healthy(), and that separates a file that cannot be read from a
         // missing one, where the whole status is reset.
         f.status.record.reset();
         f.status.error = "schema 2";
       },
       {"status-unreadable"}},
      {"status written 30 s ago (heard by listening instead)",
       [](tDoctorFacts& f) { f.status.record->writtenUnix = kNow - 30; },
       {"status-stale"}},
      {"trader does not answer",
       [](tDoctorFacts& f) {
         // The reference is still set, so this is a silent trader and not an unset one.
         f.localTrader.answered = false;
         f.localTrader.error = "TRANSIENT";
       },
       {"trader-silent"}},
      {"no trader reference",
       [](tDoctorFacts& f) { f.localTrader.referenceSet = false; },
       {"trader-unset"}},
      // The store.
      {"store readable by all",
       [](tDoctorFacts& f) { f.store.mode = 0644; },
       {"preferences-not-private"}},
      {"store of another user",
       [](tDoctorFacts& f) { f.store.ownerUid = 0; },
       {"preferences-not-private"}},
      {"store unreadable",
       [](tDoctorFacts& f) { f.store.readable = false; },
       {"preferences-unreadable"}},
      // The link.
      {"chosen link gone",
       [](tDoctorFacts& f) { f.chosenLinkHw = "00-1b-63-99-99-99"; },
       {"link-none"}},
      {"chosen link without carrier",
       [](tDoctorFacts& f) { f.links[0].mCarrier = false; },
       {"link-down"}},
      {"chosen link set down",
       [](tDoctorFacts& f) { f.links[0].mUp = f.links[0].mCarrier = false; },
       {"link-down"}},
      {"chosen link without address",
       [](tDoctorFacts& f) { f.links[0].mIPv4Addresses.clear(); },
       {"link-no-address"}},
      {"chosen link virtual (a veth of a container) while eth1 is physical",
       [](tDoctorFacts& f) {
         // Being virtual is a fault only because a physical link exists to choose instead. Without
         // eth1 the same link is accepted, as the table of sound setups shows.
         f.links[0].mPhysical = false;
         f.links.push_back(link("eth1", "00-1b-63-00-00-01", true, {"192.168.1.5"}));
       },
       {"link-virtual"}},
      {"chosen link hears nobody, the default route leaves by eth1",
       [](tDoctorFacts& f) {
         // A default route on another link is reported only together with silence, so the other
         // host has to go from both the status record and the heard pings. With that host still
         // heard, the same two links are a sound setup.
         f.links[0].mDefaultRoute = false;
         f.links.push_back(link("eth1", "00-1b-63-00-00-01", true, {"192.168.1.5"}));
         f.links.back().mDefaultRoute = true;
         f.status.record->hosts.clear();
         f.heard.pings.pop_back();
       },
       {"link-not-default-route", "no-host-heard"}},
      // The group.
      {"group not joined on the link",
       [](tDoctorFacts& f) { f.igmp = kIgmpNotJoined; },
       {"group-not-joined"}},
      {"own pings do not come back (a firewall)",
       [](tDoctorFacts& f) {
         // The service still says it sent a ping 1.5 s ago, and heard.seconds is still 8, so both
         // the service and the doctor listened and heard nothing. Clearing the pings removes the
         // other host too, hence the second finding.
         f.status.record->ownPingHeardAgeS.reset();
         f.status.record->hosts.clear();
         f.heard.pings.clear();
       },
       {"own-pings-lost", "no-host-heard"}},
      {"no status, own pings unheard by listening",
       [](tDoctorFacts& f) {
         // With no status record the doctor's own listening has to decide. The other host's ping
         // stays in the list, so no-host-heard is not expected.
         f.status = {};
         f.heard.pings.erase(f.heard.pings.begin());
       },
       {"status-missing", "own-pings-lost"}},
      {"other host silent for 40 s",
       [](tDoctorFacts& f) {
         // The record still lists the host, but 40 s is too long ago to count as heard, against 3
         // s in healthy(). Its ping is taken out as well so that listening agrees.
         f.status.record->hosts[0].lastHeardAgeS = 40;
         f.heard.pings.pop_back();
       },
       {"no-host-heard"}},
      // Identifiers and traders.
      {"two senders ping with one identifier",
       [](tDoctorFacts& f) {
         f.heard.pings.push_back({kPeerHost, "10.0.0.3", "", "10.0.0.3:2809"});
       },
       {"identifier-cloned"}},
      {"a cloned machine behind a relay names another trader host",
       [](tDoctorFacts& f) {
         f.heard.pings.push_back({kPeerHost, "10.0.0.10", "10.1.0.10:4244", "10.1.0.7:2809"});
       },
       {"identifier-cloned"}},
      {"this host's identifier pinged from elsewhere",
       [](tDoctorFacts& f) {
         f.heard.pings.push_back({kSelf, "10.0.0.9", "", "10.0.0.9:2809"});
       },
       {"identifier-cloned"}},
      {"another host's trader does not answer",
       [](tDoctorFacts& f) { f.traderAnswers["10.0.0.2:2809"] = false; },
       {"trader-stale"}},
      // The relay.
      {"relay configured, none runs",
       [](tDoctorFacts& f) { f.relayPeersPreference = "10.1.0.10"; },
       {"relay-not-running"}},
      {"relay file left by a relay that is gone",
       [](tDoctorFacts& f) {
         // The file looks good, written 1 s ago with a peer heard 2 s ago, but relayProcessAlive
         // is not set. The process decides, not the file.
         f.relayPeersPreference = "10.1.0.10";
         f.relay.present = true;
         f.relay.record = relayWithPeer(2, 100);
       },
       {"relay-not-running"}},
      {"relay peer silent for 40 s",
       [](tDoctorFacts& f) {
         // No relay preference is set here: a relay that runs has its peers checked all the same.
         f.relay.present = true;
         f.relay.record = relayWithPeer(40, 100);
         f.relayProcessAlive = true;
       },
       {"relay-peer-silent"}},
      {"relay peer never heard in 60 s",
       [](tDoctorFacts& f) {
         f.relay.present = true;
         // Never heard has no age to compare, so the relay's running time of 60 s stands in for
         // it.
         f.relay.record = relayWithPeer(std::nullopt, 60);
         f.relayProcessAlive = true;
       },
       {"relay-peer-silent"}},
  };
  for (const auto& c : cases) {
    tDoctorFacts facts = healthy();
    c.make(facts);
    const auto findings = RunChecks(facts);
    EXPECT_EQ(checksOf(findings), c.expected) << c.fault << "\n" << FindingsText(findings);
    // Every finding must tell the user what to do, whichever check made it.
    for (const auto& f : findings) EXPECT_FALSE(f.fix.empty()) << f.check;
  }
}

// The counterpart of the fault table: most rows are a near miss of a fault above and mark where
// its check must stay quiet. A check made stricter is likely to fail here first.
TEST(DoctorChecksTest, SoundSetupsThatLookOddAreNotFaults) {
  const std::vector<tFaultCase> cases{
      {"only virtual links, as on a test host",
       [](tDoctorFacts& f) { f.links[0].mPhysical = false; }},
      {"a studio link beside the office one that has the default route",
       [](tDoctorFacts& f) {
         // The same links as in the link-not-default-route case, but the other host is still
         // heard, so the chosen link does its work.
         f.links[0].mDefaultRoute = false;
         f.links.push_back(link("eth1", "00-1b-63-00-00-01", true, {"192.168.1.5"}));
         f.links.back().mDefaultRoute = true;
       }},
      {"a service just started: its first ping not back yet, the doctor heard it",
       [](tDoctorFacts& f) { f.status.record->ownPingHeardAgeS.reset(); }},
      {"no ping sent yet",
       [](tDoctorFacts& f) {
         // Nothing was sent, so nothing can have been lost, and the missing echo is no fault.
         f.status.record->lastOwnPingAgeS.reset();
         f.status.record->ownPingHeardAgeS.reset();
       }},
      {"a host heard through two relays of its subnet",
       [](tDoctorFacts& f) {
         f.heard.pings.push_back(
             {"00-1b-63-44-44-44", "10.0.0.10", "10.1.0.10:4244", "10.1.0.7:2809"});
         f.heard.pings.push_back(
             {"00-1b-63-44-44-44", "10.0.0.11", "10.1.0.11:4244", "10.1.0.7:2809"});
         f.traderAnswers["10.1.0.7:2809"] = true;
       }},
      {"a host whose service restarted on a new port",
       [](tDoctorFacts& f) {
         // Only the trader's port changed, from 2809 to 3100, while the address stayed 10.0.0.2. A
         // clone would show another address.
         f.heard.pings.push_back({kPeerHost, "10.0.0.2", "", "10.0.0.2:3100"});
         f.traderAnswers["10.0.0.2:3100"] = true;
       }},
      {"the status file's clock ahead of the doctor's",
       [](tDoctorFacts& f) { f.status.record->writtenUnix = kNow + 3600; }},
      {"a relay started 5 s ago whose peer has not spoken yet",
       [](tDoctorFacts& f) {
         // The relay is configured and alive, and after 5 s a peer that has not spoken is still
         // given time.
         f.relayPeersPreference = "10.1.0.10";
         f.relay.present = true;
         f.relay.record = relayWithPeer(std::nullopt, 5);
         f.relayProcessAlive = true;
       }},
      {"not listening, the status file tells all", [](tDoctorFacts& f) { f.heard = {}; }},
  };
  for (const auto& c : cases) {
    tDoctorFacts facts = healthy();
    c.make(facts);
    const auto findings = RunChecks(facts);
    EXPECT_TRUE(findings.empty()) << c.fault << "\n" << FindingsText(findings);
  }
}

TEST(DoctorChecksTest, WithoutStatusOrListeningQuietnessIsNotGuessed) {
  // Resetting heard drops the listening time along with the pings, so nobody listened. Silence
  // then proves nothing, and neither own-pings-lost nor no-host-heard may be reported, unlike in
  // the case that lost only the status and the own ping.
  tDoctorFacts facts = healthy();
  facts.status = {};
  facts.heard = {};
  EXPECT_EQ(checksOf(RunChecks(facts)), std::multiset<std::string>{"status-missing"});
}

TEST(DoctorChecksTest, LatestTraderOfAHostIsTheOneLastHeard) {
  tDoctorFacts facts = healthy();
  // The host now has two pings, and the later one in the list wins: port 3100 replaces 2809. This
  // host's own trader is absent from the result although its ping is in the list.
  facts.heard.pings.push_back({kPeerHost, "10.0.0.2", "", "10.0.0.2:3100"});
  const auto traders = LatestTraders(facts);
  EXPECT_EQ(traders, (std::map<std::string, std::string>{{kPeerHost, "10.0.0.2:3100"}}));
}

TEST(DoctorIgmpTest, GroupIsFoundOnItsDeviceOnly) {
  EXPECT_TRUE(GroupJoined(kIgmpJoined, "eth0", kGroup));
  EXPECT_FALSE(GroupJoined(kIgmpJoined, "lo", kGroup));
  EXPECT_FALSE(GroupJoined(kIgmpNotJoined, "eth0", kGroup));
  // The device name must match in full; a prefix such as eth is not eth0.
  EXPECT_FALSE(GroupJoined(kIgmpJoined, "eth", kGroup));
  // An address that does not parse gives false, the same answer as a group that is not joined.
  EXPECT_FALSE(GroupJoined(kIgmpJoined, "eth0", "not an address"));
  EXPECT_FALSE(GroupJoined("", "eth0", kGroup));
  // A name of 15 characters leaves no space before the colon.
  EXPECT_TRUE(GroupJoined("3\tenp0s31f6abcdef:     1      V3\n\t\t\t\t02EF01E0     1 0:0\t\t0\n",
                          "enp0s31f6abcdef", kGroup));
}

TEST(DoctorStatusFilesTest, ServiceStatusIsReadAndUnknownsAreSkipped) {
  // Written by hand to mix good fields with unknown ones, nulls and wrong types. Of the four
  // elements in hosts, 7 and the one with a numeric host_id are skipped, which leaves two.
  const std::string text = R"({"schema":1,"written_unix":1766022000.5,"pid":4242,"uid":1000,
    "state":"serving","generation":3,"host_id":"00-1b-63-aa-bb-cc","host_name":"studio-a",
    "address":"10.0.0.1","link":"eth0","link_hw":"00:1b:63:aa:bb:cc","instance":17,
    "trader_ior":"IOR:00","last_own_ping_age_s":1.4,"own_ping_heard_age_s":null,
    "hosts":[{"host_id":"00-1b-63-11-22-33","instance":5,"replicated":true,
              "last_heard_age_s":2.1,"source":"10.0.0.2","relay":null,"trader":"10.0.0.2:2809",
              "future":[1,2]}, 7, {"host_id":42},
             {"host_id":"00-1b-63-11-22-44","last_heard_age_s":"soon"}],
    "drops":{"oversized":2,"malformed":"x"},"future_field":{"a":1}})";
  tServiceStatus s;
  std::string error;
  ASSERT_TRUE(ParseServiceStatus(text, s, error)) << error;
  EXPECT_DOUBLE_EQ(s.writtenUnix, 1766022000.5);
  EXPECT_EQ(s.pid, 4242);
  EXPECT_EQ(s.hostId, "00-1b-63-aa-bb-cc");
  EXPECT_EQ(s.linkHw, "00:1b:63:aa:bb:cc");
  EXPECT_EQ(s.lastOwnPingAgeS, 1.4);
  EXPECT_FALSE(s.ownPingHeardAgeS.has_value());
  ASSERT_EQ(s.hosts.size(), 2u) << "the element that is no object, or names no host, is skipped";
  EXPECT_EQ(s.hosts[0].trader, "10.0.0.2:2809");
  // A null relay reads as an empty string, the same mark for a direct host that the heard pings
  // use.
  EXPECT_EQ(s.hosts[0].relay, "");
  EXPECT_TRUE(s.hosts[0].replicated);
  EXPECT_EQ(s.hosts[1].hostId, "00-1b-63-11-22-44");
  EXPECT_FALSE(s.hosts[1].lastHeardAgeS.has_value()) << "a field of the wrong type reads as absent";
  EXPECT_EQ(s.raw["future_field"]["a"], 1);
  // The count for malformed is a string, so that entry is left out while its neighbour is kept.
  EXPECT_EQ(s.drops, (std::map<std::string, unsigned long long>{{"oversized", 2}}));

  // In turn: no text, an array, another schema, no schema, a cut-off object and a byte that is not
  // UTF-8. Each must fail with a message and leave the caller's record as it was, which the pid of
  // 9 shows.
  for (const char* bad : {"", "[]", "{\"schema\":2}", "{\"pid\":1}", "{\"schema\":1", "\xff"}) {
    tServiceStatus untouched;
    untouched.pid = 9;
    EXPECT_FALSE(ParseServiceStatus(bad, untouched, error)) << bad;
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(untouched.pid, 9);
  }
}

// Pass a dotted IPv4 literal: inet_pton's result is not looked at here. The port is given in host
// order and converted.
sockaddr_in address(const char* ip, unsigned short port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

TEST(DoctorStatusFilesTest, TheRelaysOwnFileReadsBack) {
  using Clock = std::chrono::steady_clock;
  // All later times are offsets from this point handed to the file object, so the ages come out
  // exact without any waiting.
  const Clock::time_point start = Clock::now();
  TalixRelay::CRelayStatusFile file(
      "", "10.0.0.10:4244", {address("10.1.0.10", 4244), address("10.2.0.10", 4300)}, start);
  // Heard at 1 s and written at 5 s gives the age of 4.0 expected below. The packet at 2 s has the
  // right address but the wrong port; were it counted, the age would be 3.0 and received 2.
  file.NoteReceived(address("10.1.0.10", 4244), start + std::chrono::seconds(1));
  file.NoteReceived(address("10.1.0.10", 9999), start + std::chrono::seconds(2));  // not a peer
  // The index follows the order of the peers given to the constructor. Index 7 is out of range and
  // must change nothing, so the counts stay 1 and 2.
  file.NoteSent(0);
  file.NoteSent(1);
  file.NoteSent(1);
  file.NoteSent(7);  // no such peer
  TalixRelay::tRelayCounters counters;
  counters.toPeers = 3;
  counters.fromPeers = 1;
  counters.drops[static_cast<std::size_t>(TalixRelay::tDropReason::kNotAPeer)] = 1;

  tRelayStatus r;
  std::string error;
  // The 2 handed to Text comes back as the send_failed drops, beside the not_a_peer drop from the
  // counters, and kNow as the time of writing.
  ASSERT_TRUE(
      ParseRelayStatus(file.Text(counters, 2, start + std::chrono::seconds(5), kNow), r, error))
      << error;
  EXPECT_EQ(r.writtenUnix, kNow);
  EXPECT_EQ(r.listen, "10.0.0.10:4244");
  EXPECT_EQ(r.runningS, 5.0);
  ASSERT_EQ(r.peers.size(), 2u);
  EXPECT_EQ(r.peers[0].peer, "10.1.0.10:4244");
  EXPECT_EQ(r.peers[0].lastHeardAgeS, 4.0);
  EXPECT_EQ(r.peers[0].received, 1u);
  EXPECT_EQ(r.peers[0].sent, 1u);
  EXPECT_EQ(r.peers[1].peer, "10.2.0.10:4300");
  EXPECT_FALSE(r.peers[1].lastHeardAgeS.has_value());
  EXPECT_EQ(r.peers[1].sent, 2u);
  EXPECT_EQ(r.toPeers, 3u);
  EXPECT_EQ(r.fromPeers, 1u);
  EXPECT_EQ(r.dropped.at("not_a_peer"), 1u);
  EXPECT_EQ(r.dropped.at("send_failed"), 2u);
}

TEST(DoctorOptionsTest, CommandLine) {
  struct tCase {
    std::vector<std::string> args;
    TalixTools::tParseOutcome outcome;
    bool json;
    double listen;
  };
  using O = TalixTools::tParseOutcome;
  // Zero seconds of listening is allowed, 601 is not, and a number must have nothing after it. In
  // the --help row the unknown --bogus does no harm, so help wins over a later error.
  const std::vector<tCase> cases{
      {{}, O::kRun, false, kDefaultListenS},
      {{"--json"}, O::kRun, true, kDefaultListenS},
      {{"--listen", "3"}, O::kRun, false, 3},
      {{"--listen=0", "--json"}, O::kRun, true, 0},
      {{"--help", "--bogus"}, O::kHelp, false, kDefaultListenS},
      {{"--listen"}, O::kUsageError, false, 0},
      {{"--listen", "-1"}, O::kUsageError, false, 0},
      {{"--listen", "601"}, O::kUsageError, false, 0},
      {{"--listen", "2s"}, O::kUsageError, false, 0},
      {{"--bogus"}, O::kUsageError, false, 0},
      {{"hosts"}, O::kUsageError, false, 0},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseDoctorArguments(c.args);
    std::string words;
    for (const auto& a : c.args) words += a + " ";
    ASSERT_EQ(parsed.outcome, c.outcome) << words;
    // The config is compared only for a run; json and listen in the other rows are fillers.
    if (c.outcome != O::kRun) continue;
    EXPECT_EQ(parsed.config.json, c.json) << words;
    EXPECT_EQ(parsed.config.listenSeconds, c.listen) << words;
  }
}

TEST(DoctorReportTest, TextFromTheNetworkCannotForgeLines) {
  // The text holds an escape sequence and a line break, as a ping from the network might.
  const std::vector<tFinding> findings{{"identifier-cloned", "host \x1b[2Jx\nfake: line", "fix"}};
  const std::string text = FindingsText(findings);
  // The one newline is the end of the finding's own line; the one inside its text must not come
  // through, or it would start a line that looks like another finding.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  const std::string json = FindingsJson(findings, 8);
  EXPECT_NE(json.find("\"healthy\":false"), std::string::npos);
  EXPECT_NE(json.find("\"listened_s\":8"), std::string::npos);
}

}  // namespace
