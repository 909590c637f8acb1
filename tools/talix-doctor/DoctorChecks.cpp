/*
 * Judges a snapshot of gathered facts and returns findings, each made of a code, a sentence on
 * what is wrong and advice on mending it. RunChecks calls the checks in a fixed order and joins
 * their results; they share no state and only read the facts. The helpers at the top decide which
 * evidence counts: the service's status record while it is fresh, and the doctor's own listening
 * once it lasted long enough. A check whose facts are missing gives no finding, so an empty result
 * does not prove that all was examined.
 */
#include "DoctorChecks.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <sstream>

namespace TalixDoctor {
namespace {

const char* const kStartFix =
    "start it: systemctl --user start talix-discovery (or run TalixDiscovery in the session)";
const char* const kRestartFix = "restart it: systemctl --user restart talix-discovery";

// Rounds down, so 59.9 gives "59 s".
std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f s", std::floor(value));
  return text;
}

// The set is sorted and free of duplicates, so the same words give the same text in whatever order
// they were found.
std::string joined(const std::set<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// Running as far as the facts tell: a process, the held name, or a fresh file.
bool serviceRuns(const tDoctorFacts& f) {
  // A known process list settles the question alone, so a status file left behind by a dead
  // service does not count. Without that list, a readable record of whatever age does.
  if (f.processes.known) return !f.processes.servicePids.empty() || f.processes.nameRegistered;
  return f.status.record.has_value();
}

// The status record when it is fresh enough to judge by.
const tServiceStatus* freshStatus(const tDoctorFacts& f) {
  // The result points into f and must not outlive it. Callers treat null as "no evidence from the
  // service", whether the record is absent or too old.
  if (!f.status.record) return nullptr;
  const double age = f.nowUnix - f.status.record->writtenUnix;
  // A clock set back makes the file look new: judged by, as the service rewrites it.
  return age > kStatusStaleS ? nullptr : &*f.status.record;
}

// The host identifier of this host: the service's own word, else the doctor's.
std::string localHostId(const tDoctorFacts& f) {
  // Unlike freshStatus, this accepts a record of whatever age.
  if (f.status.record && !f.status.record->hostId.empty()) return f.status.record->hostId;
  return f.localHostId;
}

// Ignores case, so "00-1A" equals "00-1a". Comparing the sizes first also covers text with an
// embedded zero byte, where strcasecmp would stop early.
bool sameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

// Not hearing something is evidence only after a full listen without an error; a shorter one may
// just have missed it.
bool listenedFully(const tDoctorFacts& f) {
  return f.heard.error.empty() && f.heard.seconds >= kFullListenS;
}

// Another host was heard lately, by the service or by the doctor.
bool otherHostHeard(const tDoctorFacts& f) {
  if (const tServiceStatus* s = freshStatus(f))
    for (const auto& h : s->hosts)
      if (h.lastHeardAgeS && *h.lastHeardAgeS <= kHostSilenceS) return true;
  // The doctor's listening can pick up this host's own pings too, and those must not pass for a
  // neighbour.
  const std::string self = localHostId(f);
  for (const auto& p : f.heard.pings)
    if (!sameText(p.hostId, self)) return true;
  return false;
}

// Whether the facts can tell that no other host was heard.
bool quietnessKnown(const tDoctorFacts& f) {
  // Keeps "nobody was heard" apart from "nobody was listening"; callers ask this before they
  // report silence.
  return freshStatus(f) != nullptr || listenedFully(f);
}

// The host part of "host:port".
std::string hostPart(const std::string& endpoint) {
  return endpoint.substr(0, endpoint.rfind(':'));
}

}  // namespace

// Reads text laid out like /proc/net/igmp, where an unindented line opens a device and the
// indented lines below list its groups. A group that is not a dotted IPv4 address gives false,
// just like one that is not joined.
bool GroupJoined(const std::string& igmpText, const std::string& device, const std::string& group) {
  in_addr address{};
  if (inet_pton(AF_INET, group.c_str(), &address) != 1) return false;
  // The kernel prints the group's four octets as one number in its own byte order.
  std::uint32_t raw = 0;
  std::memcpy(&raw, &address, sizeof raw);
  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "%08X", raw);

  std::istringstream in(igmpText);
  std::string line;
  bool inDevice = false;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // The heading line is unindented too and is read as a device called "Device"; it has no groups
    // below it, so this does no harm.
    if (line[0] != '\t' && line[0] != ' ') {
      // "2\teth0      :     1      V3": a device and the groups below it.
      std::istringstream words(line);
      std::string index, name;
      words >> index >> name;
      // A long device name fills its column and touches the colon, which must go before the
      // comparison.
      if (!name.empty() && name.back() == ':') name.pop_back();
      inDevice = name == device;
      continue;
    }
    std::istringstream words(line);
    std::string groupWord;
    words >> groupWord;
    if (inDevice && strcasecmp(groupWord.c_str(), wanted) == 0) return true;
  }
  return false;
}

// The stored choice comes first, then the link named in the service's record. The result points
// into f.links; null means that no link is chosen or that the chosen one is not on this host.
const KoPorting::tLinkSurvey* ChosenLink(const tDoctorFacts& f) {
  std::string hw = f.chosenLinkHw;
  if (hw.empty() && f.status.record) {
    hw = f.status.record->linkHw;
    // Turns 00:1a:2b into 00-1a-2b, the form in which mMACAddress is compared.
    for (char& c : hw)
      if (c == ':') c = '-';
  }
  if (hw.empty()) return nullptr;
  // Several links can share one hardware address, as a bridge and its port often do. The first
  // pass passes over links marked mPort; the second accepts one when nothing else matches.
  for (const auto& link : f.links)
    if (sameText(link.mMACAddress, hw) && !link.mPort) return &link;
  for (const auto& link : f.links)
    if (sameText(link.mMACAddress, hw)) return &link;
  return nullptr;
}

// Maps host identifiers to trader endpoints, leaving out this host. Later entries overwrite
// earlier ones, so a ping the doctor heard itself replaces what the service recorded, and the last
// ping in the list wins.
std::map<std::string, std::string> LatestTraders(const tDoctorFacts& f) {
  std::map<std::string, std::string> out;
  const std::string self = localHostId(f);
  if (const tServiceStatus* s = freshStatus(f))
    for (const auto& h : s->hosts)
      if (!h.trader.empty() && !sameText(h.hostId, self)) out[h.hostId] = h.trader;
  for (const auto& p : f.heard.pings)
    if (!p.trader.empty() && !sameText(p.hostId, self)) out[p.hostId] = p.trader;
  return out;
}

std::vector<tFinding> CheckService(const tDoctorFacts& f) {
  std::vector<tFinding> out;
  const auto& pids = f.processes.servicePids;
  // A stopped service also explains a missing status and a silent trader, so this finding stands
  // alone.
  if (!serviceRuns(f)) {
    out.push_back({"service-not-running",
                   "the discovery service TalixDiscovery is not running for this user", kStartFix});
    return out;
  }
  // pids may be empty here, when only the registered name shows that the service runs.
  if (pids.size() > 1) {
    std::string list;
    for (long pid : pids) list += (list.empty() ? "" : ", ") + std::to_string(pid);
    out.push_back({"service-twice",
                   std::to_string(pids.size()) +
                       " discovery services run for this user on this host (processes " + list +
                       ")",
                   "stop all but one: a service started with another XDG_RUNTIME_DIR (su, cron, "
                   "a second login) passes the one-instance rule; kill the extra ones and use "
                   "systemctl --user"});
  }
  // At most one of the three status findings is given, and the order matters: the last branch
  // reads writtenUnix, which needs the record that the second has made sure of.
  if (!f.status.present) {
    out.push_back({"status-missing", "the service publishes no status file",
                   "the service runs with another XDG_RUNTIME_DIR than this shell, or is an old "
                   "version: run the doctor in the service's session, or " +
                       std::string(kRestartFix)});
  } else if (!f.status.record) {
    out.push_back({"status-unreadable",
                   "the service's status file cannot be read: " + f.status.error, kRestartFix});
  } else if (!freshStatus(f)) {
    out.push_back({"status-stale",
                   "the service's status was last written " +
                       seconds(f.nowUnix - f.status.record->writtenUnix) +
                       " ago: the service is stuck",
                   kRestartFix});
  }
  // Both findings need a probe that was really made. An unset reference is reported instead of the
  // silence that follows from it.
  if (f.localTrader.probed && !f.localTrader.referenceSet)
    out.push_back(
        {"trader-unset",
         "the preference TradingService/IOR names no trader: applications cannot find "
         "the local trader",
         "wait until the service has an address on its link, then " + std::string(kRestartFix)});
  else if (f.localTrader.probed && !f.localTrader.answered)
    out.push_back({"trader-silent",
                   "the local trader (TradingService/IOR) does not answer: " + f.localTrader.error,
                   kRestartFix});
  return out;
}

std::vector<tFinding> CheckStore(const tDoctorFacts& f) {
  std::vector<tFinding> out;
  const tStoreFacts& s = f.store;
  // A store that does not exist yet is no finding.
  if (!s.exists) return out;
  if (!s.readable)
    out.push_back({"preferences-unreadable", "the preferences store " + s.path + " cannot be read",
                   "check its owner and disk; move it away (the service makes a new one and "
                   "chooses its link again)"});
  // Any group or other permission bit counts: 0640 & 077 leaves 040 and is reported, 0600 leaves
  // 0. A negative ownerUid stands for an unknown owner and is not compared.
  if ((s.mode & 077) != 0 || (s.ownerUid >= 0 && s.ownerUid != f.uid)) {
    char mode[8];
    // The mask leaves at most four octal digits, which fit the buffer with their end byte; 0100644
    // would print as 0644.
    std::snprintf(mode, sizeof mode, "%04o", s.mode & 07777);
    out.push_back({"preferences-not-private",
                   "the preferences store " + s.path + " is not private to this user (mode " +
                       mode + ", owner " + std::to_string(s.ownerUid) + ")",
                   "chown $(id -u) '" + s.path + "' && chmod 600 '" + s.path + "'"});
  }
  return out;
}

std::vector<tFinding> CheckLink(const tDoctorFacts& f) {
  std::vector<tFinding> out;
  // Without a list of links, a link missing from it would mean nothing; without a service, nothing
  // is using a link.
  if (!f.linksKnown || !serviceRuns(f)) return out;
  const KoPorting::tLinkSurvey* link = ChosenLink(f);
  if (!link) {
    // Separates a choice never stored from a stored one whose hardware is gone. A link known only
    // from the service's record counts as not stored.
    const bool noneStored = f.chosenLinkHw.empty();
    out.push_back({"link-none",
                   noneStored ? "no link is chosen for the discovery group"
                              : "the chosen link (" + f.chosenLinkHw + ") is not on this host",
                   "connect a wired network; the service chooses a link at start: " +
                       std::string(kRestartFix)});
    return out;
  }
  const std::string name = link->mName;
  // Being down is named before a missing carrier, since the interface must be up before its cable
  // can be judged. The address is checked separately, so one link can give both findings.
  if (!link->mUp || !link->mCarrier)
    out.push_back({"link-down",
                   "the chosen link " + name + (link->mUp ? " has no carrier" : " is down"),
                   link->mUp ? "plug the cable into " + name + " or check its switch port"
                             : "bring it up: ip link set " + name + " up"});
  if (link->mIPv4Addresses.empty())
    out.push_back({"link-no-address", "the chosen link " + name + " has no IPv4 address",
                   "give " + name + " an address (DHCP or static); the service waits for one"});
  const KoPorting::tLinkSurvey* physical = nullptr;
  const KoPorting::tLinkSurvey* routeLink = nullptr;
  // Takes the first fitting link of either kind, so the order of f.links decides which one the
  // advice names. Wireless links and ports are not offered as the physical alternative.
  for (const auto& other : f.links) {
    if (other.mPhysical && !other.mPort && !other.mWireless && !physical) physical = &other;
    if (other.mDefaultRoute && !routeLink) routeLink = &other;
  }
  // A virtual link is reported only when there is a wired physical one to choose instead.
  if (!link->mPhysical && physical)
    out.push_back({"link-virtual",
                   "the chosen link " + name + " is virtual while the physical link " +
                       physical->mName + " exists",
                   "choose the physical link: talix-prefs write Discovery/MulticastInterface " +
                       physical->mMACAddress + ", then " + kRestartFix});
  // A studio network beside an office one is sound; a link that hears nobody
  // while the default route leaves elsewhere is the likelier wrong choice.
  if (routeLink && !link->mDefaultRoute && routeLink->mName != name && quietnessKnown(f) &&
      !otherHostHeard(f))
    out.push_back({"link-not-default-route",
                   "the chosen link " + name +
                       " hears no other host and is not the link of the "
                       "default route (" +
                       routeLink->mName + ")",
                   "if the studio network is on " + routeLink->mName +
                       ", choose it: talix-prefs write Discovery/MulticastInterface " +
                       routeLink->mMACAddress + ", then " + kRestartFix});
  return out;
}

std::vector<tFinding> CheckGroup(const tDoctorFacts& f) {
  std::vector<tFinding> out;
  const KoPorting::tLinkSurvey* link = ChosenLink(f);
  // GroupJoined also gives false for an empty group or text, so these facts must be there before
  // its false may be read as "not joined".
  if (!f.igmp || !link || f.groupAddress.empty() || !serviceRuns(f)) return out;
  if (!GroupJoined(*f.igmp, link->mName, f.groupAddress))
    out.push_back({"group-not-joined",
                   "the discovery group " + f.groupAddress + " is not joined on the chosen link " +
                       link->mName + " (/proc/net/igmp)",
                   "the service listens elsewhere or lost the link: " + std::string(kRestartFix)});
  return out;
}

std::vector<tFinding> CheckPings(const tDoctorFacts& f) {
  std::vector<tFinding> out;
  if (!serviceRuns(f)) return out;
  const std::string self = localHostId(f);
  const std::string group = f.groupAddress.empty() ? "the discovery group" : f.groupAddress;
  bool heardOwn = false;
  // Gathered first because it serves both branches below: it can clear the service's own account,
  // or decide alone when there is no fresh record.
  for (const auto& p : f.heard.pings) heardOwn = heardOwn || sameText(p.hostId, self);
  bool ownLost = false;
  // By the service's record, pings are lost when one was sent within kOwnPingSilenceS and none was
  // heard back in that time. If the doctor listened fully and heard one, that overrules the
  // record.
  if (const tServiceStatus* s = freshStatus(f)) {
    // Before the first ping the question does not arise; a service that has
    // just started has not heard its first one yet, which the doctor's own
    // listening settles.
    ownLost = s->lastOwnPingAgeS && *s->lastOwnPingAgeS < kOwnPingSilenceS &&
              (!s->ownPingHeardAgeS || *s->ownPingHeardAgeS > kOwnPingSilenceS) &&
              !(listenedFully(f) && heardOwn);
  } else if (listenedFully(f)) {
    // With no fresh record only a full listen decides; after a shorter one ownLost stays false.
    ownLost = !heardOwn;
  }
  if (ownLost)
    out.push_back({"own-pings-lost", "this host's own pings do not come back through " + group,
                   "a firewall drops the group: allow UDP to " + group +
                       " (nft list ruleset; iptables -S), and multicast on the chosen link"});
  // Not an else of the finding above: a firewall that drops the group can cause both.
  if (quietnessKnown(f) && !otherHostHeard(f))
    out.push_back({"no-host-heard", "no other host was heard in the last " + seconds(kHostSilenceS),
                   "look for a firewall dropping " + group +
                       ", a switch with IGMP snooping and no querier (enable a querier), or "
                       "hosts on another subnet (run talix-relay)"});
  return out;
}

std::vector<tFinding> CheckIdentifiers(const tDoctorFacts& f) {
  std::vector<tFinding> out;
  // Per identifier: the senders of direct pings and the trader hosts named.
  // One host has one address and one trader host; a restarted service keeps
  // its host and changes only the port.
  std::map<std::string, std::pair<std::set<std::string>, std::set<std::string>>> seen;
  for (const auto& p : f.heard.pings) {
    auto& entry = seen[p.hostId];
    // A relayed ping may show another sender than the host itself, so one host heard both directly
    // and through a relay would look like two. Its trader still counts below, whichever way the
    // ping came.
    if (p.relay.empty() && !p.source.empty()) entry.first.insert(p.source);
    if (!p.trader.empty()) entry.second.insert(hostPart(p.trader));
  }
  for (const auto& [id, entry] : seen) {
    const auto& [sources, traders] = entry;
    // Two entries in either set are enough. When both sets have two, the text names the senders.
    if (sources.size() < 2 && traders.size() < 2) continue;
    const std::string where =
        sources.size() >= 2 ? "from " + joined(sources) : "naming traders on " + joined(traders);
    out.push_back({"identifier-cloned",
                   "two hosts ping with the identifier " + id + " (" + where + ")",
                   "one is a cloned machine or virtual machine: give it its own hardware "
                   "address and restart its service"});
  }
  return out;
}

std::vector<tFinding> CheckTraders(const tDoctorFacts& f) {
  std::vector<tFinding> out;
  for (const auto& [id, endpoint] : LatestTraders(f)) {
    const auto answer = f.traderAnswers.find(endpoint);
    // An endpoint without an entry in traderAnswers was not asked, which is no proof of silence;
    // only a recorded false is reported.
    if (answer == f.traderAnswers.end() || answer->second) continue;
    out.push_back({"trader-stale",
                   "host " + id + " pings name the trader " + endpoint + ", which does not answer",
                   "its address changed or a firewall blocks it: restart the service on that "
                   "host, and allow TCP to " +
                       endpoint});
  }
  return out;
}

std::vector<tFinding> CheckRelay(const tDoctorFacts& f) {
  std::vector<tFinding> out;
  const bool configured = !f.relayPeersPreference.empty();
  const tRelayStatus* relay = f.relay.record ? &*f.relay.record : nullptr;
  // A recent record is not enough, since a relay that has just died leaves one behind; its process
  // must be alive as well.
  const bool fresh =
      relay && f.relayProcessAlive && f.nowUnix - relay->writtenUnix <= kStatusStaleS;
  if (!fresh) {
    // Without configured peers a missing relay is normal. A running relay has its peers checked
    // below whether or not the preference is set.
    if (configured)
      out.push_back({"relay-not-running",
                     "a relay is configured (Discovery/RelayPeers) but no talix-relay runs for "
                     "this user",
                     "start it: systemctl --user start talix-relay"});
    return out;
  }
  for (const auto& peer : relay->peers) {
    // A peer not heard yet is excused while the relay has run no longer than kHostSilenceS. When
    // runningS is unknown there is no excuse, and the peer is reported as silent since the start.
    const bool young = !peer.lastHeardAgeS && relay->runningS && *relay->runningS <= kHostSilenceS;
    if (young) continue;
    if (peer.lastHeardAgeS && *peer.lastHeardAgeS <= kHostSilenceS) continue;
    const std::string since =
        peer.lastHeardAgeS ? "for " + seconds(*peer.lastHeardAgeS) : "since the relay started";
    out.push_back({"relay-peer-silent", "the relay peer " + peer.peer + " has been silent " + since,
                   "check that talix-relay runs on " + hostPart(peer.peer) +
                       " with this relay among its peers, that a service runs in its subnet, and "
                       "that UDP to " +
                       peer.peer + " passes the routers between"});
  }
  return out;
}

std::vector<tFinding> RunChecks(const tDoctorFacts& facts) {
  std::vector<tFinding> all;
  // The list deduces one function pointer type, so a new check must have the same signature. Its
  // place here sets the place of its findings, and no check stops the later ones; each has to
  // guard its own preconditions.
  for (auto check : {CheckService, CheckStore, CheckLink, CheckGroup, CheckPings, CheckIdentifiers,
                     CheckTraders, CheckRelay}) {
    auto found = check(facts);
    all.insert(all.end(), found.begin(), found.end());
  }
  return all;
}

}  // namespace TalixDoctor
