// What talix-offers shows: service types and offers as plain records, their
// grouping by host, the difference between two polls, and both output forms
// (human text and JSON). Nothing here talks to a trader.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "StatusFiles.h"

namespace TalixOffers {

using tPropertyList = std::vector<std::pair<std::string, std::string>>;  // name, value text

struct tServiceTypeInfo {
  std::string name;
  std::string interfaceId;  // repository id of the offered interface
  struct tPropertyDef {
    std::string name;
    std::string valueType;  // "string", "wstring", "long", ...
    std::string mode;       // "normal", "readonly", "mandatory", "mandatory-readonly"
  };
  std::vector<tPropertyDef> properties;
};

struct tOfferRecord {
  std::string type;
  std::string reference;     // stringified reference of the offered object
  tPropertyList properties;  // in the order the trader returned them

  // The value of the named property, or the empty text when the offer has none.
  std::string Property(const std::string& name) const;
  // Identity of an offer between two polls: type, reference and every property.
  // An offer whose properties change therefore goes and comes back.
  std::string Key() const;
};

// Offers whose Host_ID or Host equals host (ASCII case ignored); all when host is empty.
std::vector<tOfferRecord> FilterByHost(const std::vector<tOfferRecord>& offers,
                                       const std::string& host);

// The offers that appeared and went between two polls, each in a stable order
// (by type, then Host_ID, then Offer_ID, then key).
struct tOfferDiff {
  std::vector<tOfferRecord> appeared;
  std::vector<tOfferRecord> gone;
};
using tOfferSnapshot = std::map<std::string, tOfferRecord>;  // by Key()
tOfferSnapshot MakeSnapshot(const std::vector<tOfferRecord>& offers);
tOfferDiff DiffSnapshots(const tOfferSnapshot& before, const tOfferSnapshot& after);

// One host as the trader shows it: the hosts are those with offers.
// What the local discovery service's status file says of a host.
struct tHostLink {
  std::string relay;  // "address:port" of the relay its pings came through; "" when direct
  std::int64_t lastHeardAgeS = 0;
  std::int64_t instance = 0;
};

struct tHostSummary {
  std::string key;     // Host_ID, or the host name for offers without one
  std::string hostId;  // empty when its offers carry none
  std::string host;
  bool local = false;
  std::vector<std::pair<std::string, size_t>> offersPerType;  // by type name
  std::optional<tHostLink> link;                              // when the status file names the host
};

// What the service's status file says of each host it has heard (by host
// identifier).
std::map<std::string, tHostLink> HostLinksOf(const TalixTools::tServiceStatus& status);
// Gives each host with an identifier that links names its link.
void AttachHostLinks(std::vector<tHostSummary>& hosts,
                     const std::map<std::string, tHostLink>& links);
// As `list` groups them: the local host first, then hosts without Host_ID by
// name, then by Host_ID.
std::vector<tHostSummary> SummariseHosts(const std::vector<tOfferRecord>& offers,
                                         const std::string& localHostId);
// The hosts that arrived (first offer) and departed (last offer gone) between two polls.
struct tHostDiff {
  std::vector<tHostSummary> arrived;
  std::vector<tHostSummary> departed;
};
tHostDiff DiffHosts(const std::vector<tHostSummary>& before,
                    const std::vector<tHostSummary>& after);

// Human forms. localHostId marks the offers of this host; empty marks none.
std::string FormatTypesText(const std::vector<tServiceTypeInfo>& types);
std::string FormatListText(const std::vector<tOfferRecord>& offers, const std::string& localHostId);
// One line: "+ TYPE OFFER_ID HOST_ID HOST [local]" ('-' for a gone offer).
std::string FormatEventText(char sign, const tOfferRecord& offer, const std::string& localHostId);

// One line per host: "HOST HOST_ID TYPE=COUNT... [local]" ('-' for a missing name or id),
// with "(direct|via RELAY, heard N s ago, instance N)" before "[local]" for a host with a link.
std::string FormatHostsText(const std::vector<tHostSummary>& hosts);
// One line: "+ HOST_ID HOST [local]" for an arrival ('-' for a departure).
std::string FormatHostEventText(char sign, const tHostSummary& host);

// JSON forms (stable field names; see the manual page).
nlohmann::json TypesJson(const std::vector<tServiceTypeInfo>& types);
nlohmann::json ListJson(const std::vector<tOfferRecord>& offers, const std::string& localHostId);
nlohmann::json EventJson(char sign, const tOfferRecord& offer, const std::string& localHostId);
// withLinks: each host also has "link", null when the status file does not name it.
nlohmann::json HostsJson(const std::vector<tHostSummary>& hosts, bool withLinks = false);
nlohmann::json HostEventJson(char sign, const tHostSummary& host);

}  // namespace TalixOffers
