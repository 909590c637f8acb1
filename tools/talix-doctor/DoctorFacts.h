// What the doctor knows about this host when it judges: everything the
// program gathers (processes, files, the link inventory, the kernel's group
// memberships, what it heard on the discovery group, which traders answered),
// as plain records. The checks read only this, so each fault can be shown to
// them on made-up facts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "StatusFiles.h"
#include "net/KoNetworkInventory.h"

namespace TalixDoctor {

// The discovery services of this user in this network namespace (this host).
struct tProcessFacts {
  bool known = false;  // the process table could be read
  std::vector<long> servicePids;
  bool nameRegistered = false;  // the single-instance name is held
};

// The user's preferences store.
struct tStoreFacts {
  std::string path;
  bool exists = false;
  bool readable = true;
  unsigned mode = 0;  // permission bits
  long ownerUid = -1;
};

// The local trader named in the preferences, called once.
struct tTraderProbe {
  bool probed = false;
  bool referenceSet = false;
  bool answered = false;
  std::string error;  // why it did not answer
};

// One ping heard by the doctor itself.
struct tHeardPing {
  std::string hostId;
  std::string source;  // dotted sender address of the datagram
  std::string relay;   // the relayed mark's relay, "" when heard directly
  std::string trader;  // "host:port" of its trader reference, "" when it has none
};

struct tListenFacts {
  double seconds = 0;  // how long the doctor listened (0: it did not)
  std::string error;   // why it could not listen
  std::vector<tHeardPing> pings;
};

using TalixTools::tHostStatus;
using TalixTools::tPeerStatus;
using TalixTools::tPublished;
using TalixTools::tRelayStatus;
using TalixTools::tServiceStatus;

struct tDoctorFacts {
  long uid = -1;
  double nowUnix = 0;
  std::string localHostId;

  tProcessFacts processes;
  tPublished<tServiceStatus> status;
  tStoreFacts store;
  tTraderProbe localTrader;

  std::string chosenLinkHw;  // "Discovery/MulticastInterface" ("-" form)
  bool linksKnown = false;
  std::vector<KoPorting::tLinkSurvey> links;

  std::optional<std::string> igmp;  // the text of /proc/net/igmp, read before listening
  std::string groupAddress;         // the discovery group, dotted

  tListenFacts heard;
  // Trader endpoints ("host:port") probed over TCP: true when one answered.
  std::map<std::string, bool> traderAnswers;

  std::string relayPeersPreference;  // "Discovery/RelayPeers"
  tPublished<tRelayStatus> relay;
  bool relayProcessAlive = false;  // the pid in relay.json runs
};

}  // namespace TalixDoctor
